// The container reader's own figure: decrypts one container with the user's private key into a
// plain file (as the view fills a working copy), and prints the time of the payload decryption.
//
//   container_read CONTAINER PRIVATE_KEY_PEM OUTPUT
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/format/decryptor_factory.h"
#include "common/format/private_key_decryptor.h"
#include "common/format/quelvix_file_parser.h"
#include "common/util/base64.h"
#include "common/util/json_text.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: container_read CONTAINER PRIVATE_KEY_PEM OUTPUT\n", stderr);
    return 2;
  }
  // The clock starts before the header is parsed, so key_s covers parsing the header, loading the
  // private key and unwrapping the file key.
  const std::string container = argv[1], pem = argv[2], output = argv[3];
  const auto start = std::chrono::steady_clock::now();
  qx::QuelvixFileParser parser;
  if (!parser.initFromQuelvixFile(container)) {
    std::fprintf(stderr, "container_read: %s has no readable header\n", container.c_str());
    return 1;
  }
  const auto key = qx::PrivateKeyDecryptor::fromPemFile(pem);
  const auto meta = parser.getMetadataFields();
  // The metadata must hold file_encryption_key as a string; without it or a readable key file the
  // run ends with status 1 before any output file exists.
  if (!key || !meta || !meta->contains("file_encryption_key") || !(*meta)["file_encryption_key"].is_string()) {
    std::fprintf(stderr, "container_read: no key to unwrap\n");
    return 1;
  }
  // Each unwrap step yields empty on failure and the later steps pass that on: base64url text,
  // private-key decryption, a JSON object, then a decryptor built from it.
  const auto wrapped = qx::Base64::decodeUrl((*meta)["file_encryption_key"].get<std::string>());
  const auto unwrapped = wrapped ? key->decrypt(*wrapped) : std::nullopt;
  const auto descriptor = unwrapped ? qx::JsonText::parseObject(qx::toString(*unwrapped)) : std::nullopt;
  auto engine = descriptor ? qx::DecryptorFactory::decryptorFromJson(*descriptor) : nullptr;
  if (!engine) {
    std::fprintf(stderr, "container_read: the private key does not unwrap this container's key\n");
    return 1;
  }
  const auto keyed = std::chrono::steady_clock::now();
  // The parser writes into an existing file.
  FILE* out = std::fopen(output.c_str(), "w");
  // Opening with "w" creates the output or truncates an old one; it is closed at once and handed
  // to decryptInto by path.
  if (out == nullptr) return 1;
  std::fclose(out);
  const bool ok = parser.decryptInto(output, *engine);
  // The file is closed before the end time is taken, so decrypt_s includes the close.
  parser.closeFile();
  const auto end = std::chrono::steady_clock::now();
  // A failed decryption removes the partial output file.
  if (!ok) {
    ::unlink(output.c_str());
    std::fprintf(stderr, "container_read: decryption failed\n");
    return 1;
  }
  std::printf("key_s=%.4f decrypt_s=%.4f total_s=%.4f\n", std::chrono::duration<double>(keyed - start).count(),
              std::chrono::duration<double>(end - keyed).count(), std::chrono::duration<double>(end - start).count());
  return 0;
}
