/*
 * Holds an OAuth consumer key and secret. builtInConsumer copies the pair from the default
 * deployment's settings each time it is called.
 */
#include "common/server/quelvix_consumer.h"

#include "common/server/server_settings.h"

namespace qx {

QuelvixConsumer::QuelvixConsumer(std::string key, std::string secret)
    : key_(std::move(key)), secret_(std::move(secret)) {}

QuelvixConsumer QuelvixConsumer::builtInConsumer() {
  const Deployment& d = ServerSettings::defaultSettings().deployment();
  return QuelvixConsumer(d.consumerKey, d.consumerSecret);
}

}  // namespace qx
