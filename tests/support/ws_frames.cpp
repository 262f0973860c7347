#include "support/ws_frames.h"

#include <boost/beast/zlib/deflate_stream.hpp>
#include <stdexcept>

namespace mirelock::testing {

namespace zlib = boost::beast::zlib;

namespace {

// Raw deflate of `n` zero bytes ending in a full flush: blocks that refer to nothing before
// them and end on a byte boundary, so that copies of it in a row are one valid stream.
std::string deflatedZeros(std::size_t n) {
  zlib::deflate_stream ds;
  ds.reset(9, 15, 8, zlib::Strategy::normal);
  const std::string in(n, '\0');
  std::string out(n / 256 + 4096, '\0');
  zlib::z_params zs;
  zs.next_in = in.data();
  zs.avail_in = in.size();
  zs.next_out = out.data();
  zs.avail_out = out.size();
  boost::system::error_code ec;
  ds.write(zs, zlib::Flush::full, ec);
  if (ec || zs.avail_in != 0) throw std::runtime_error("deflate of zeros failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace

std::string DeflatedZerosFrame(std::uint64_t inflated) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string payload;
  if (inflated >= kChunk) {
    const std::string chunk = deflatedZeros(kChunk);
    payload.reserve(chunk.size() * (inflated / kChunk + 1));
    for (std::uint64_t i = 0; i < inflated / kChunk; ++i) payload += chunk;
  }
  if (inflated % kChunk != 0) payload += deflatedZeros(static_cast<std::size_t>(inflated % kChunk));
  // The message's compressed form leaves out the flush's final empty block.
  if (payload.size() >= 4 && payload.compare(payload.size() - 4, 4, "\x00\x00\xff\xff", 4) == 0) {
    payload.resize(payload.size() - 4);
  }
  std::string frame;
  frame += static_cast<char>(0xC1);  // FIN, RSV1 (compressed), text
  frame += static_cast<char>(127);   // unmasked, 64-bit length
  for (int shift = 56; shift >= 0; shift -= 8) {
    frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
  }
  return frame + payload;
}

}  // namespace mirelock::testing
