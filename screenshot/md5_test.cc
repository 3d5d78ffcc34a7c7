/*
 * Checks the MD5 helpers against published digests and against each other: the one-shot Md5Text(),
 * the incremental Md5Context and ImageMd5() must agree on the same bytes. Fixed texts pin the
 * absolute values, while seeded random data compares one way of feeding bytes with another. The
 * last test runs ImageMd5() against a second thread that fills the picture meanwhile. The fixed
 * digests need an OpenSSL that permits MD5, since a refused context yields 16 zero bytes.
 */
#include "screenshot/md5.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "screenshot/rgb_image.h"

namespace {

// Formats the digest with snprintf, independently of the text code behind Md5Text(). The context
// is ready for a new message afterwards.
std::string Finish(Md5Context* md5) {
  uint8_t digest[16];
  md5->finish(digest);
  // Holds "0x", 32 digits and the terminating zero. Each snprintf writes two digits and a zero
  // that the next pair overwrites; the last pair starts at 32 and its zero lands at 34.
  char text[35] = "0x";
  for (int i = 0; i < 16; ++i)
    snprintf(text + 2 + static_cast<ptrdiff_t>(2 * i), 3, "%02x", digest[i]);
  return text;
}

// RFC 1321, appendix A.5.
struct Vector {
  const char* message;
  const char* digest;
} const kRfc1321Suite[] = {
    {"", "0xd41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0x0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "0x900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "0xf96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "0xc3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "0xd174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "0x57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite) {
  for (const Vector& v : kRfc1321Suite) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(Md5Text(v.message, strlen(v.message)), v.digest);
    Md5Context md5;
    md5.init();
    md5.append(v.message, static_cast<int32_t>(strlen(v.message)));
    EXPECT_EQ(Finish(&md5), v.digest);
  }
}

TEST(Md5, PiecesOfAnySizeAndAlignmentGiveTheOneShotDigest) {
  std::vector<uint8_t> message(5000);
  std::mt19937 random(42);
  for (uint8_t& byte : message) byte = static_cast<uint8_t>(random());
  const std::string whole = Md5Text(message.data(), message.size());

  // MD5 works on 64-byte blocks, so 63, 64 and 65 fall just short of, on and just past a block,
  // and 4999 leaves a single byte for the second call.
  for (size_t piece : {1, 3, 63, 64, 65, 127, 1000, 4999}) {
    for (size_t offset : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " offset " << offset);
      // The same bytes starting |offset| bytes into a buffer, so pieces start at odd addresses.
      std::vector<uint8_t> shifted(offset + message.size());
      memcpy(shifted.data() + offset, message.data(), message.size());
      const uint8_t* p = shifted.data() + offset;
      Md5Context md5;
      md5.init();
      for (size_t at = 0; at < message.size(); at += piece) {
        // The last piece may be short: with 127, 39 pieces cover 4953 bytes and 47 remain.
        const size_t n = std::min(piece, message.size() - at);
        md5.append(p + at, static_cast<int32_t>(n));
      }
      EXPECT_EQ(Finish(&md5), whole);
    }
  }
}

TEST(Md5, NonPositiveCountsAppendNothing) {
  Md5Context md5;
  md5.init();
  md5.append("abc", 3);
  md5.append("xyz", 0);
  // Converted to size_t, -5 would be an enormous length, so append() has to return before its
  // cast.
  md5.append("xyz", -5);
  EXPECT_EQ(Finish(&md5), "0x900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, ContextStartsOverAfterFinishAndInit) {
  Md5Context md5;
  // No init() here, unlike the tests above: the constructor has already started a message.
  md5.append("abc", 3);
  EXPECT_EQ(Finish(&md5), "0x900150983cd24fb0d6963f7d28e17f72");
  md5.append("a", 1);
  EXPECT_EQ(Finish(&md5), "0x0cc175b9c0f1b6a831c399e269772661");
  md5.append("junk", 4);
  md5.init();
  // With the junk dropped, this is the digest of the empty message.
  EXPECT_EQ(Finish(&md5), "0xd41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, DigestTextIsThirtyFourLowerCaseCharacters) {
  std::mt19937 random(3);
  // Lengths run from 0 to 199, so the empty input is covered too.
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes(i);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    const std::string text = Md5Text(bytes.data(), bytes.size());
    ASSERT_EQ(text.size(), 34u);
    ASSERT_EQ(text.substr(0, 2), "0x");
    for (size_t j = 2; j < text.size(); ++j) {
      ASSERT_TRUE(isdigit(text[j]) || (text[j] >= 'a' && text[j] <= 'f')) << text;
    }
  }
}

TEST(ImageMd5, DigestsOnlyThePixelBytes) {
  EXPECT_EQ(ImageMd5(RgbImage(0, 7, 255)), "0xd41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(ImageMd5(RgbImage(7, 0, 255)), "0xd41d8cd98f00b204e9800998ecf8427e");

  RgbImage abc(1, 1, 0);
  memcpy(abc.mutablePixels(), "abc", 3);
  EXPECT_EQ(ImageMd5(abc), "0x900150983cd24fb0d6963f7d28e17f72");

  // Both hold 18 bytes of value 9 (6 * 1 * 3 and 2 * 3 * 3), so only the shape differs.
  RgbImage wide(6, 1, 9), tall(2, 3, 9);
  EXPECT_EQ(ImageMd5(wide), ImageMd5(tall));
  EXPECT_NE(ImageMd5(wide), ImageMd5(RgbImage(6, 1, 8)));

  RgbImage screen(1280, 1024, 255);
  EXPECT_EQ(ImageMd5(screen), Md5Text(screen.pixels(), screen.byteCount()));
}

// A picture whose rows arrive from another thread, band by band, as during a grab, gives the
// digest of the complete picture; one whose grab is abandoned gives an empty text.
TEST(ImageMd5, FollowsRowsAsTheyArriveAndStopsWhenAbandoned) {
  RgbImage whole(333, 211, 0);
  std::mt19937 random(5);
  for (size_t i = 0; i < whole.byteCount(); ++i) whole.mutablePixels()[i] = uint8_t(random());
  // Abandoned before any row, abandoned after the first band of 64, and, with 211, never
  // abandoned.
  for (uint64_t abandonAt : {uint64_t{0}, uint64_t{64}, uint64_t{211}}) {
    SCOPED_TRACE(abandonAt);
    RgbImage pending(333, 211, std::vector<uint8_t>());
    std::thread producer([&] {
      for (uint64_t row = 0; row < 211; row += 64) {
        if (row >= abandonAt && abandonAt < 211) {
          pending.rows().abandon();
          return;
        }
        // The bands end at rows 64, 128, 192 and 211.
        const uint64_t end = std::min<uint64_t>(row + 64, 211);
        std::memcpy(pending.mutablePixels() + row * pending.rowBytes(),
                    whole.pixels() + row * whole.rowBytes(), (end - row) * whole.rowBytes());
        usleep(1000);
        // Published only after the copy, because ImageMd5() reads rows as soon as they are
        // reported final.
        pending.rows().publish(end);
      }
    });
    const std::string digest = ImageMd5(pending);
    // The thread uses this iteration's locals by reference, so it must end before they go out of
    // scope.
    producer.join();
    EXPECT_EQ(digest, abandonAt < 211 ? "" : ImageMd5(whole));
  }
}

}  // namespace
