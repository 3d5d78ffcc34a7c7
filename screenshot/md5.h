#ifndef SCREENSHOT_MD5_H_
#define SCREENSHOT_MD5_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class DeferredLog;
class RgbImage;

// Incremental RFC 1321 MD5 (OpenSSL's, through its EVP interface). Ready for a message after
// construction and again after finish(); init() drops what was appended so far.
class Md5Context {
 public:
  Md5Context();
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void init();
  // A count of 0 or less does nothing.
  void append(const void* bytes, int32_t count);
  // Writes the digest of everything appended since init() or the last finish(). Should the library
  // refuse MD5 (a FIPS-only configuration), the digest is 16 zero bytes and a WARNING is logged.
  // With |log|, the warning goes there instead of the Logger (for a thread that must not log).
  void finish(uint8_t digest[16], DeferredLog* log = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "0x" followed by the 32 lower-case hex digits of the MD5 of |bytes|.
std::string Md5Text(const void* bytes, size_t count);

// Digest text of the picture's pixel bytes (width * height * 3 of them); the dimensions are not
// part of the input. Rows of a picture that is still being filled are digested as they become
// final; when its grab is abandoned the result is empty, which matches no digest. With |log|,
// the warning of an unavailable MD5 goes there instead of the Logger.
std::string ImageMd5(const RgbImage& image, DeferredLog* log = nullptr);

#endif  // SCREENSHOT_MD5_H_
