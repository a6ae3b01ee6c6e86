// The container parser: header of versions 0-2, metadata, payload framing, and the decryption of
// the payload with fixed keys, so the padding, payload MAC and metadata MAC checks all run.
// fuzz-dict: json
#include <sys/stat.h>

#include <cstdint>

#include "common/format/decryptor_factory.h"
#include "common/format/quelvix_file_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

// The keys make_corpus.sh uses for its seeds: bytes 1..32 for AES, 33..64 for the MAC (base64url).
nlohmann::json descriptor(const char* type) {
  nlohmann::json d = {{"type", type}, {"aesKeyString", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"},
                      {"size", "256"}, {"mode", "CBC"}};
  if (std::string(type) != "AES_NOAUTH_TYPE") {
    d["hmacKey"] = {{"type", "HMAC_SHA1_TYPE"}, {"hmacKeyString", "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A"},
                    {"size", "256"}};
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qx::fuzz::MemoryFile input("container");
  static qx::fuzz::MemoryFile output("plain");
  static const bool quiet = (qx::fuzz::silenceLog(), true);
  (void)quiet;
  if (!input.set(qx::ByteView(data, size))) return 0;
  for (const char* type : {"AES_TYPE", "AES_NOAUTH_TYPE"}) {
    qx::QuelvixFileParser parser;
    std::uint32_t version = 0xFFFFFFFF;
    if (!parser.initFromQuelvixFile(input.path(), &version)) return 0;
    if (parser.headerVersion() > 2 || parser.payloadOffset() > size) __builtin_trap();
    if (auto meta = parser.getMetadataFields()) {
      (void)meta->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    auto engine = qx::DecryptorFactory::decryptorFromJson(descriptor(type));
    if (!engine) __builtin_trap();
    (void)parser.metadataHmacMatches(*engine);
    if (!output.set({})) return 0;
    const bool ok = parser.decryptInto(output.path(), *engine);
    struct stat st {};
    if (::stat(output.path().c_str(), &st) != 0) __builtin_trap();
    // A failed run leaves nothing behind; a good one is never longer than its ciphertext.
    if (!ok && st.st_size != 0) __builtin_trap();
    if (ok && static_cast<std::uint64_t>(st.st_size) > size) __builtin_trap();
    parser.closeFile();
  }
  return 0;
}
