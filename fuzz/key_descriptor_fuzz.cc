// Key descriptors: the bounded JSON reader, the engine factory and one short decryption with
// whatever engine the descriptor makes.
// fuzz-dict: json
#include <cstdint>

#include "common/format/decryptor_factory.h"
#include "common/util/json_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (qx::fuzz::silenceLog(), true);
  (void)quiet;
  const auto json = qx::JsonText::parse(qx::ByteView(data, size));
  if (!json) return 0;
  auto engine = qx::DecryptorFactory::decryptorFromJson(*json);
  if (!engine) return 0;
  // Only a key as long as its descriptor says makes an engine.
  if (engine->decryptionKey().size() * 8 != engine->size()) __builtin_trap();
  static const qx::Bytes payload = [] {
    qx::Bytes b(16 + 64 + 20);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return b;
  }();
  const qx::ByteView all(payload);
  std::uint32_t blockSize = 0;
  std::size_t consumed = 0;
  if (!engine->initDecryption(all.first(engine->headerLength()), &blockSize, &consumed)) return 0;
  qx::Bytes out;
  const bool first = engine->decryptAppend(all.subspan(16, 32), false, out, &consumed);
  const bool last = first && engine->decryptAppend(all.subspan(48, 32), true, out, &consumed);
  if (last && out.size() < 64 - 16) __builtin_trap();  // at most one block of padding comes off
  (void)engine->validateHmac(all.last(engine->hmaclength()));
  engine->releaseDecryptor();
  return 0;
}
