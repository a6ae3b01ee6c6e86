// quelvix-tool: write, read and inspect containers without an account.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/format/decryptor_factory.h"
#include "common/format/file_key_store.h"
#include "common/format/private_key_decryptor.h"
#include "common/format/public_key_encryptor.h"
#include "common/format/quelvix_file_parser.h"
#include "common/format/quelvix_file_writer_v2.h"
#include "common/format/static_user_key_material.h"
#include "common/util/base64.h"
#include "common/util/file_util.h"
#include "common/util/json_text.h"
#include "common/util/log.h"
#include "common/util/quelvix_utils.h"
#include "tools/tool_options.h"

namespace {

using qx::ToolOptions;

// Exit codes: 0 on success, 1 from fail() when work could not be done, and 2 from usage() when the
// arguments are wrong. These match the "Exit status" line of the top-level help.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Printed to stdout for an explicit help request, and to stderr when no command or an unknown
// command is given.
constexpr const char* kToolHelp =
    "usage: quelvix-tool COMMAND [ARGS]\n"
    "\n"
    "Containers (.quelvix files) without an account.\n"
    "\n"
    "commands:\n"
    "  encrypt   write a container for a plain file\n"
    "  decrypt   write the plain file of a container\n"
    "  inspect   print a container's header as JSON\n"
    "\n"
    "Run 'quelvix-tool COMMAND --help' for a command's arguments.\n"
    "Exit status: 0 success, 1 failure, 2 bad arguments.\n";

constexpr const char* kEncryptHelp =
    "usage: quelvix-tool encrypt PLAIN CONTAINER --email E --salt S --public-key K\n"
    "                            --public-key-id I [--device-id D] [--team JSON]\n"
    "                            [--descriptor-out FILE] [--verbose]\n"
    "\n"
    "Writes CONTAINER (created or replaced atomically) for the plain file PLAIN.\n"
    "  --email E            the user's e-mail address\n"
    "  --salt S             the user's salt, base64url text\n"
    "  --public-key K       base64url text of the RSA public key (DER SubjectPublicKeyInfo)\n"
    "  --public-key-id I    identifier of that public key\n"
    "  --device-id D        device identifier (default 0000000000000)\n"
    "  --team JSON          the user's team, as JSON text\n"
    "  --descriptor-out F   also write the file's key descriptor (JSON) to F, mode 0600\n"
    "  --verbose            show the library's log lines on stderr\n";

constexpr const char* kDecryptHelp =
    "usage: quelvix-tool decrypt CONTAINER PLAIN (--descriptor FILE | --private-key PEMFILE)\n"
    "                            [--verbose]\n"
    "\n"
    "Writes the plain file of CONTAINER to PLAIN. PLAIN appears only when every byte decrypted\n"
    "and the HMAC was accepted.\n"
    "  --descriptor FILE     key descriptor JSON (as written by encrypt --descriptor-out)\n"
    "  --private-key PEM     RSA private key (PEM, PKCS#8 or traditional) that unwraps the\n"
    "                        header's file_encryption_key (version 2 containers)\n"
    "  --verbose             show the library's log lines on stderr\n";

constexpr const char* kInspectHelp =
    "usage: quelvix-tool inspect CONTAINER\n"
    "\n"
    "Prints one JSON object: version, fingerprint (base64url), payload_size, file_size (bytes\n"
    "on disk) and metadata (null for versions 0 and 1).\n";

// The library reports failures as log lines; the last one is the reason we print.
std::string g_lastLogLine;
// Set by each command from --verbose only after its options parse, so log lines emitted before
// that point are captured but not echoed.
bool g_verbose = false;

// Every library log line overwrites g_lastLogLine, so only the most recent one survives for fail()
// to append. With --verbose, each line is also echoed to stderr as it arrives.
void captureLog() {
  qx::Log::setSink([](qx::Log::Level, std::string_view text) {
    g_lastLogLine.assign(text);
    if (g_verbose) std::fprintf(stderr, "quelvix-tool: log: %.*s\n", static_cast<int>(text.size()), text.data());
  });
}

// Builds "quelvix-tool CMD: reason (last log line)". g_lastLogLine is never cleared, so the
// appended text is whatever the library logged last, which may come from an earlier step.
int fail(const std::string& command, const std::string& reason) {
  std::string line = "quelvix-tool " + command + ": " + reason;
  if (!g_lastLogLine.empty()) line += " (" + g_lastLogLine + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  return kExitFailure;
}

// Prints the reason and then the command's whole help text to stderr, and returns the usage exit
// code 2.
int usage(const std::string& command, const std::string& reason, const char* help) {
  std::fprintf(stderr, "quelvix-tool %s: %s\n\n%s", command.c_str(), reason.c_str(), help);
  return kExitUsage;
}

// stat() follows symbolic links, so a link to a regular file passes. A missing path, a directory
// or a device fails.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records the descriptor the writer hands to its key store, for --descriptor-out.
class CapturingKeyStore : public qx::FileKeyStore {
 public:
  // Keeps only the last descriptor and fingerprint handed over. It always returns true, so the
  // writer never sees a key-store failure from here.
  bool addFileKey(const std::string& descriptorText, const std::string& fingerprintText) override {
    descriptor = descriptorText;
    fingerprint = fingerprintText;
    return true;
  }
  std::string descriptor;
  std::string fingerprint;
};

// Parses and validates every argument before touching any file. It then writes the container,
// copies attributes, optionally writes the descriptor and prints the fingerprint.
int runEncrypt(const std::vector<std::string>& args) {
  const std::string cmd = "encrypt";
  std::string error;
  const auto opts = ToolOptions::parse(
      args, {"email", "salt", "public-key", "public-key-id", "device-id", "team", "descriptor-out"},
      {"help", "verbose"}, &error);
  if (!opts) return usage(cmd, error, kEncryptHelp);
  // --help is checked before positional and required options, so "encrypt --help" works even when
  // everything else is missing.
  if (opts->flag("help")) {
    std::fputs(kEncryptHelp, stdout);
    return kExitOk;
  }
  g_verbose = opts->flag("verbose");
  if (opts->positional().size() != 2) return usage(cmd, "expected PLAIN and CONTAINER", kEncryptHelp);
  // Only these four are mandatory; --device-id, --team and --descriptor-out may be absent.
  for (const char* required : {"email", "salt", "public-key", "public-key-id"}) {
    if (!opts->value(required)) return usage(cmd, std::string("missing --") + required, kEncryptHelp);
  }
  const std::string plain = opts->positional()[0];
  const std::string container = opts->positional()[1];

  qx::StaticUserKeyMaterial material;
  material.emailValue = opts->value("email");
  material.saltText = opts->value("salt");
  material.publicKeyText = opts->value("public-key");
  material.publicKeyIdValue = opts->value("public-key-id");
  material.teamJson = opts->value("team");
  // Without --device-id, the thirteen-character default from the help text is used.
  material.deviceIdValue = opts->value("device-id").value_or("0000000000000");

  // The decoded salt and the built encryptor are discarded. These calls only reject bad text
  // early, as a usage error with exit 2, before any file is created.
  if (!qx::Base64::decodeUrl(*material.saltText)) return usage(cmd, "--salt is not base64url text", kEncryptHelp);
  if (!qx::PublicKeyEncryptor::encryptorFromX509Certificate(*material.publicKeyText)) {
    return usage(cmd, "--public-key is not base64url text of an RSA SubjectPublicKeyInfo", kEncryptHelp);
  }
  // --team is checked only when given. An absent team leaves teamJson empty rather than failing.
  if (material.teamJson && !qx::JsonText::parse(*material.teamJson)) {
    return usage(cmd, "--team is not JSON text", kEncryptHelp);
  }
  // A missing or non-regular PLAIN is a runtime failure (exit 1), not a usage error.
  if (!isRegularFile(plain)) return fail(cmd, "cannot read " + plain + ": not a readable regular file");

  CapturingKeyStore store;
  const auto descriptorOut = opts->value("descriptor-out");
  qx::QuelvixFileWriterV2 writer(material, &store);
  // The third argument is simply whether --descriptor-out was given. If encrypt fails, the
  // reported state of CONTAINER relies on the writer leaving it untouched.
  if (!writer.encrypt(plain, container, descriptorOut.has_value())) {
    return fail(cmd, "could not write " + container + "; it is unchanged");
  }
  // Failing to copy attributes only warns. The container is already written and the command still
  // exits 0.
  if (!qx::QuelvixFileWriterV2::matchFileAttributesOf(container, plain)) {
    std::fprintf(stderr, "quelvix-tool encrypt: warning: could not copy the attributes of %s\n", plain.c_str());
  }
  if (descriptorOut) {
    // The descriptor captured by the store is written with a trailing newline, atomically and with
    // mode 0600. If this fails, the container stays written but the exit code is 1.
    std::string text = store.descriptor + "\n";
    if (!qx::FileUtil::writeAtomically(*descriptorOut, qx::asBytes(text), 0600)) {
      return fail(cmd, "wrote " + container + " but could not write the descriptor to " + *descriptorOut);
    }
  }
  std::printf("encrypted %s -> %s (fingerprint %s)\n", plain.c_str(), container.c_str(),
              qx::Base64::encodeUrl(writer.fileFingerPrint()).c_str());
  return kExitOk;
}

// Passes a limit of 1u << 20, that is 1,048,576 bytes, to readAll. Any read failure and any text
// that is not a JSON object are reported with distinct messages.
std::optional<nlohmann::json> descriptorFromFile(const std::string& path, std::string* error) {
  const auto text = qx::FileUtil::readAll(path, 1u << 20);
  if (!text) {
    *error = "cannot read the descriptor file " + path;
    return std::nullopt;
  }
  auto json = qx::JsonText::parseObject(qx::toString(*text));
  if (!json) {
    *error = path + " does not hold a JSON object";
    return std::nullopt;
  }
  return json;
}

std::optional<nlohmann::json> descriptorFromPrivateKey(const qx::QuelvixFileParser& parser, const std::string& pemPath,
                                                       std::string* error) {
  const auto key = qx::PrivateKeyDecryptor::fromPemFile(pemPath);
  if (!key) {
    *error = "cannot load an unencrypted RSA private key from " + pemPath;
    return std::nullopt;
  }
  // Per the help text, versions 0 and 1 carry no metadata, so --private-key cannot work for them.
  // The error names the version.
  const auto meta = parser.getMetadataFields();
  if (!meta) {
    *error = "the container carries no metadata to unwrap the key from (version " +
             std::to_string(parser.headerVersion()) + ")";
    return std::nullopt;
  }
  const auto it = meta->find("file_encryption_key");
  if (it == meta->end() || !it->is_string()) {
    *error = "the container's metadata has no file_encryption_key";
    return std::nullopt;
  }
  // A failed base64url decode and a failed RSA unwrap lead to the same message.
  const auto wrapped = qx::Base64::decodeUrl(it->get<std::string>());
  const auto unwrapped = wrapped ? key->decrypt(*wrapped) : std::nullopt;
  if (!unwrapped) {
    *error = "the private key does not unwrap this container's file_encryption_key";
    return std::nullopt;
  }
  // The unwrapped bytes must themselves be a JSON object of the same shape as a --descriptor file,
  // so both paths feed the same decryptorFromJson call.
  auto json = qx::JsonText::parseObject(qx::toString(*unwrapped));
  if (!json) {
    *error = "the unwrapped key descriptor is not a JSON object";
    return std::nullopt;
  }
  return json;
}

int runDecrypt(const std::vector<std::string>& args) {
  const std::string cmd = "decrypt";
  std::string error;
  const auto opts = ToolOptions::parse(args, {"descriptor", "private-key"}, {"help", "verbose"}, &error);
  if (!opts) return usage(cmd, error, kDecryptHelp);
  if (opts->flag("help")) {
    std::fputs(kDecryptHelp, stdout);
    return kExitOk;
  }
  g_verbose = opts->flag("verbose");
  if (opts->positional().size() != 2) return usage(cmd, "expected CONTAINER and PLAIN", kDecryptHelp);
  const auto descriptorPath = opts->value("descriptor");
  const auto pemPath = opts->value("private-key");
  // Both options given, or neither, is rejected as a usage error.
  if (descriptorPath.has_value() == pemPath.has_value()) {
    return usage(cmd, "give exactly one of --descriptor and --private-key", kDecryptHelp);
  }
  const std::string container = opts->positional()[0];
  const std::string plain = opts->positional()[1];

  qx::QuelvixFileParser parser;
  // The sentinel tells whether the parser learned a version at all. Example: sentinel left means
  // an unreadable header, 3 means unsupported, and 1 means a damaged header.
  std::uint32_t version = 0xFFFFFFFF;
  if (!parser.initFromQuelvixFile(container, &version)) {
    if (version == 0xFFFFFFFF) return fail(cmd, "cannot read a container header from " + container);
    if (version > 2) return fail(cmd, container + " has unsupported header version " + std::to_string(version));
    return fail(cmd, container + " has a damaged version " + std::to_string(version) + " header");
  }
  const auto descriptor =
      descriptorPath ? descriptorFromFile(*descriptorPath, &error) : descriptorFromPrivateKey(parser, *pemPath, &error);
  if (!descriptor) return fail(cmd, error);
  auto engine = qx::DecryptorFactory::decryptorFromJson(*descriptor);
  if (!engine) return fail(cmd, "the key descriptor names no known engine or lacks keys");

  // Decrypt beside PLAIN and move it into place only when complete and authenticated.
  std::string temp;
  int fd = -1;
  // Up to 16 names are tried. O_EXCL never reuses an existing file: only EEXIST retries with a new
  // name, and any other error stops at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = qx::QuelvixUtils::getTempFileForFilePath(plain);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  // errno here still comes from the last failed open(), since nothing has run in between.
  if (fd < 0) return fail(cmd, "cannot create a temporary file beside " + plain + ": " + std::strerror(errno));
  ::close(fd);
  bool ok = parser.decryptInto(temp, *engine);
  parser.closeFile();
  // The temporary file is removed on failure, so PLAIN is never created or changed unless
  // decryption fully succeeded.
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(cmd, "decryption of " + container + " failed; nothing written to " + plain);
  }
  // The file is reopened and fsynced so its data is on disk before the rename makes it visible
  // under PLAIN.
  fd = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
  ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  // Attributes come from the container, and a failure to copy them is ignored.
  if (ok) (void)qx::QuelvixFileWriterV2::matchFileAttributesOf(temp, container);
  // The reason is read from errno before unlink(), which could overwrite it. It covers a failed
  // reopen, a failed fsync or a failed rename.
  if (!ok || ::rename(temp.c_str(), plain.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail(cmd, "cannot move the decrypted file to " + plain + ": " + reason);
  }
  // Syncing the directory makes the rename itself durable.
  qx::FileUtil::fsyncDirectoryOf(plain);
  std::printf("decrypted %s -> %s\n", container.c_str(), plain.c_str());
  return kExitOk;
}

int runInspect(const std::vector<std::string>& args) {
  const std::string cmd = "inspect";
  std::string error;
  const auto opts = ToolOptions::parse(args, {}, {"help", "verbose"}, &error);
  if (!opts) return usage(cmd, error, kInspectHelp);
  if (opts->flag("help")) {
    std::fputs(kInspectHelp, stdout);
    return kExitOk;
  }
  g_verbose = opts->flag("verbose");
  if (opts->positional().size() != 1) return usage(cmd, "expected CONTAINER", kInspectHelp);
  const std::string container = opts->positional()[0];
  qx::QuelvixFileParser parser;
  std::uint32_t version = 0xFFFFFFFF;
  // Unlike decrypt, any failure with a known version gets a single message that carries that
  // version.
  if (!parser.initFromQuelvixFile(container, &version)) {
    if (version == 0xFFFFFFFF) return fail(cmd, "cannot read a container header from " + container);
    return fail(cmd, container + " does not parse (header version " + std::to_string(version) + ")");
  }
  // metadata starts as null and is replaced only when the parser returns fields.
  nlohmann::json out = {
      {"version", parser.headerVersion()},
      {"fingerprint", qx::Base64::encodeUrl(parser.dna())},
      {"payload_size", parser.encryptedPayloadSize()},
      {"file_size", parser.fullFileSize()},
      {"metadata", nullptr},
  };
  if (auto meta = parser.getMetadataFields()) out["metadata"] = std::move(*meta);
  // Metadata comes from the file: never let a bad byte sequence abort the dump.
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return kExitOk;
}

}  // namespace

// The log sink is installed before dispatch, so lines from every command are captured for fail().
int main(int argc, char** argv) {
  qx::Log::setIdentity("quelvix-tool");
  captureLog();
  std::vector<std::string> args(argv + 1, argv + argc);
  // With no arguments at all, the help goes to stderr with exit 2, because no command was
  // requested.
  if (args.empty()) {
    std::fputs(kToolHelp, stderr);
    return kExitUsage;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  // Help spellings are recognised only as the first argument. Later --help is left to each
  // command's own options.
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kToolHelp, stdout);
    return kExitOk;
  }
  if (command == "encrypt") return runEncrypt(args);
  if (command == "decrypt") return runDecrypt(args);
  if (command == "inspect") return runInspect(args);
  // Any other first argument is an unknown command and gets the top-level help with exit 2.
  std::fprintf(stderr, "quelvix-tool: unknown command '%s'\n\n%s", command.c_str(), kToolHelp);
  return kExitUsage;
}
