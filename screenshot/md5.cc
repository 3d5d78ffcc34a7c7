#include "screenshot/md5.h"

#include <openssl/evp.h>

#include <cstring>

#include "logging/logger.h"
#include "screenshot/deferred_log.h"
#include "screenshot/rgb_image.h"

namespace {

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Digest text of a finished digest: "0x" and two lower-case hex digits per byte.
std::string DigestText(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (int i = 0; i < 16; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

// Feeds |count| bytes through the signed 32-bit append in pieces small enough for it.
void AppendAll(Md5Context* md5, const uint8_t* bytes, size_t count) {
  constexpr size_t kMaxPiece = 1u << 30;
  while (count > 0) {
    const size_t piece = count < kMaxPiece ? count : kMaxPiece;
    md5->append(bytes, static_cast<int32_t>(piece));
    bytes += piece;
    count -= piece;
  }
}

std::string DigestOf(const void* bytes, size_t count) {
  Md5Context md5;
  AppendAll(&md5, static_cast<const uint8_t*>(bytes), count);
  uint8_t digest[16];
  md5.finish(digest);
  return DigestText(digest);
}

}  // namespace

struct Md5Context::Impl {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx{EVP_MD_CTX_new()};
  // False when the context could not be made or MD5 could not be started.
  bool ready = false;
};

Md5Context::Md5Context() : impl_(std::make_unique<Impl>()) { init(); }

Md5Context::~Md5Context() = default;

void Md5Context::init() {
  impl_->ready = impl_->ctx != nullptr && EVP_DigestInit_ex(impl_->ctx.get(), EVP_md5(), nullptr);
}

void Md5Context::append(const void* bytes, int32_t count) {
  if (count <= 0 || !impl_->ready) return;
  if (!EVP_DigestUpdate(impl_->ctx.get(), bytes, static_cast<size_t>(count))) impl_->ready = false;
}

void Md5Context::finish(uint8_t digest[16], DeferredLog* log) {
  unsigned int length = 0;
  if (!impl_->ready || !EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length) || length != 16) {
    std::memset(digest, 0, 16);
    if (log != nullptr) {
      log->add(WARNING, "MD5 digest unavailable");
    } else {
      Logger::instance()->log(WARNING, "MD5 digest unavailable");
    }
  }
  init();
}

std::string Md5Text(const void* bytes, size_t count) { return DigestOf(bytes, count); }

std::string ImageMd5(const RgbImage& image, DeferredLog* log) {
  // A picture that is still being grabbed is digested as its rows become final; a complete one
  // in one piece.
  Md5Context md5;
  const RowProgress& rows = image.rows();
  const size_t rowBytes = image.rowBytes();
  for (uint64_t done = 0; done < rows.total();) {
    uint64_t ready = 0;
    if (!rows.waitBeyond(done, &ready)) return "";
    AppendAll(&md5, image.pixels() + done * rowBytes, static_cast<size_t>(ready - done) * rowBytes);
    done = ready;
  }
  uint8_t digest[16];
  md5.finish(digest, log);
  return DigestText(digest);
}
