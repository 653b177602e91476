/*
 * Computes SHA-256 digests through OpenSSL and converts between bytes and hex text. Memory is
 * hashed in one call, a file block by block through a context; both results go through the same
 * hex writer, so equal bytes give equal text. The functions returning bool set their outputs only
 * on success.
 */
#include "platform/hash.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string HexOf(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    // The high four bits come first: byte 0x3a gives '3', then 'a'.
    for (size_t i = 0; i < n; ++i) out[2 * i] = digits[p[i] >> 4], out[2 * i + 1] = digits[p[i] & 15];
    return out;
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // A failed digest gives an empty string, which NameKey passes on as an empty key.
    if (!EVP_Digest(data, size, md, &n, EVP_sha256(), nullptr)) return "";
    return HexOf(md, n);
}

bool FileDigest(const std::string& path, std::string* hex, int64_t* size) {
    FilePtr f = OpenRegularFile(path, nullptr, nullptr);
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!f || !ctx || !EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr)) return false;
    std::vector<unsigned char> block(size_t(1) << 16);
    int64_t total = 0;
    for (size_t got; (got = std::fread(block.data(), 1, block.size(), f.get())) > 0;) {
        if (!EVP_DigestUpdate(ctx.get(), block.data(), got)) return false;
        total += int64_t(got);
    }
    // fread returns 0 at the end and on an error alike; without this check the digest of a partly
    // read file would pass as complete.
    if (std::ferror(f.get())) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(ctx.get(), md, &n)) return false;
    *hex = HexOf(md, n);
    *size = total;
    return true;
}

std::string NameKey(const std::string& name) { return Sha256Hex(name.data(), name.size()).substr(0, 16); }

std::string Hex(const std::string& bytes) {
    return HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool FromHex(const std::string& hex, std::string* bytes) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Empty input passes and gives empty bytes.
    if (hex.size() % 2) return false;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "4a" gives 4 * 16 + 10 = 74.
        out += char(hi * 16 + lo);
    }
    *bytes = std::move(out);
    return true;
}

}  // namespace platform
