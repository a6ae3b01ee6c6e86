/*
 * Encodes and decodes base64 over two 64-character alphabets that differ only in their last two
 * characters. Encoding packs each three bytes into a 24-bit value and emits four 6-bit indices,
 * writing 2 or 3 characters for a trailing 1 or 2 bytes, with "=" padding only when asked.
 * Decoding strips up to two trailing "=" and checks the length. It then shifts 6 bits per
 * character into an accumulator and emits a byte whenever 8 bits are ready. Each public decoder
 * builds its lookup table once, in a function-local static.
 */
#include "common/util/base64.h"

#include <array>

namespace qx {
namespace {

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeWith(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Room for four characters per started group of three bytes: 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte gives two characters: 0x66 ("f") becomes indices 25 and 32, "Zg".
    const std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int, 256> makeTable(const char* alphabet) {
  std::array<int, 256> table{};
  table.fill(-1);
  // Every byte outside the alphabet keeps -1, which the decoder treats as invalid.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

// requirePadding: the standard form must be padded to a multiple of four characters.
std::optional<Bytes> decodeWith(std::string_view text, const std::array<int, 256>& table,
                                bool requirePadding) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  // At most two "=" are stripped; a third stays in the body and is rejected as a non-alphabet
  // character.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  const std::string_view body = text.substr(0, end);
  if (padding > 0 && (body.size() + padding) % 4 != 0) return std::nullopt;
  if (requirePadding && text.size() % 4 != 0) return std::nullopt;
  // A single leftover character holds only 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;

  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : body) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;  // also rejects "=" before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero: "Zg" leaves 4 zero bits and decodes to 0x66, while "Zh" leaves 1
  // and is rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64::encodeUrl(ByteView data) { return encodeWith(data, kUrlAlphabet, false); }

std::optional<Bytes> Base64::decodeUrl(std::string_view text) {
  static const auto table = makeTable(kUrlAlphabet);
  return decodeWith(text, table, false);
}

std::string Base64::encode(ByteView data) { return encodeWith(data, kStdAlphabet, true); }

std::optional<Bytes> Base64::decode(std::string_view text) {
  static const auto table = makeTable(kStdAlphabet);
  return decodeWith(text, table, true);
}

}  // namespace qx
