// Helpers shared by the cipher tests: hex fixtures and OpenSSL as an
// independent reference (tests only; the engine never links OpenSSL).
// Blowfish lives in OpenSSL's legacy provider; when it cannot be loaded the
// low-level BF_ routines stand in.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED  // the BF_ fallback is deprecated API

#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qlb::oracle {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex fixture");
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }

inline Bytes RandomBytes(std::mt19937& rng, size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The OpenSSL cipher families the tests compare against.
enum class RefMode { Ecb, Cbc, Cfb128, Cfb8, Ofb, Ctr };

// Loads the default and legacy providers once and unloads them at exit, so
// the leak checker sees OpenSSL's memory given back. True when Blowfish's
// legacy provider is there.
inline bool LoadOpenSslProviders() {
  struct Providers {
    OSSL_PROVIDER* Default = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* Legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ~Providers() {
      if (Legacy != nullptr) OSSL_PROVIDER_unload(Legacy);
      if (Default != nullptr) OSSL_PROVIDER_unload(Default);
    }
  };
  static const Providers providers;
  return providers.Legacy != nullptr;
}

inline std::string EvpName(bool aes, size_t keyBytes, RefMode mode) {
  if (aes) {
    std::string base = "AES-" + std::to_string(keyBytes * 8) + "-";
    switch (mode) {
      case RefMode::Ecb: return base + "ECB";
      case RefMode::Cbc: return base + "CBC";
      case RefMode::Cfb128: return base + "CFB";
      case RefMode::Cfb8: return base + "CFB8";
      case RefMode::Ofb: return base + "OFB";
      case RefMode::Ctr: return base + "CTR";
    }
  }
  switch (mode) {
    case RefMode::Ecb: return "BF-ECB";
    case RefMode::Cbc: return "BF-CBC";
    case RefMode::Cfb128: return "BF-CFB";  // 64-bit feedback for Blowfish
    case RefMode::Ofb: return "BF-OFB";
    default: return {};                      // no Blowfish CFB-8 or CTR in OpenSSL
  }
}

// Blowfish through the low-level routines, for when EVP lacks it.
inline Bytes LowLevelBlowfish(const Bytes& key, const Bytes& iv, const Bytes& data, RefMode mode,
                              bool encrypt) {
  BF_KEY bfKey;
  BF_set_key(&bfKey, static_cast<int>(key.size()), key.data());
  Bytes out(data.size());
  unsigned char ivec[8] = {};
  if (!iv.empty()) std::memcpy(ivec, iv.data(), 8);
  const int dir = encrypt ? BF_ENCRYPT : BF_DECRYPT;
  int num = 0;
  switch (mode) {
    case RefMode::Ecb:
      for (size_t i = 0; i + 8 <= data.size(); i += 8) BF_ecb_encrypt(&data[i], &out[i], &bfKey, dir);
      break;
    case RefMode::Cbc:
      BF_cbc_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &bfKey, ivec, dir);
      break;
    case RefMode::Cfb128:
      BF_cfb64_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &bfKey, ivec, &num,
                       dir);
      break;
    case RefMode::Ofb:
      BF_ofb64_encrypt(data.data(), out.data(), static_cast<long>(data.size()), &bfKey, ivec, &num);
      break;
    default:
      throw std::invalid_argument("mode not offered by OpenSSL for Blowfish");
  }
  return out;
}

// One OpenSSL run over `data`, no padding. `aes` chooses AES or Blowfish.
inline Bytes OpenSsl(bool aes, const Bytes& key, const Bytes& iv, const Bytes& data, RefMode mode,
                     bool encrypt) {
  const bool legacy = LoadOpenSslProviders();
  const std::string name = EvpName(aes, key.size(), mode);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
  if (cipher == nullptr) {
    if (!aes && !name.empty() && !legacy) return LowLevelBlowfish(key, iv, data, mode, encrypt);
    throw std::runtime_error("OpenSSL lacks " + name);
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1,
                                nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  Bytes out(data.size() + 32);
  int written = 0, finalWritten = 0;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &written, data.data(), static_cast<int>(data.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) throw std::runtime_error("OpenSSL failed on " + name);
  out.resize(static_cast<size_t>(written + finalWritten));
  return out;
}

// E(block) under the key, through OpenSSL's ECB.
inline Bytes OpenSslBlock(bool aes, const Bytes& key, const Bytes& block) {
  return OpenSsl(aes, key, {}, block, RefMode::Ecb, true);
}

inline Bytes OpenSslMd5(const void* data, size_t size) {
  Bytes digest(16);
  unsigned int len = 0;
  EVP_Digest(data, size, digest.data(), &len, EVP_md5(), nullptr);
  return digest;
}

}  // namespace qlb::oracle
