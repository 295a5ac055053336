/*
 * Parses and builds WebSocket frames and the handshake key, and cuts a connection's byte stream
 * into items. Bytes enter through append() and leave through next(), which parses a header, checks
 * it, and then either skips the payload or waits until it is complete and unmasks it. Three states
 * carry over between calls: buffer_ holds unread bytes, skip_ counts payload bytes still to be
 * dropped, and failed_ ends reading for good. One append() may complete several frames, so next()
 * has to be called until it reports needMore.
 */
#include "signaling/websocket_frame.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace quavel {

std::optional<WsFrameHeader> parseWsFrameHeader(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return std::nullopt;
  WsFrameHeader h;
  h.fin = (data[0] & 0x80) != 0;
  h.rsv = (data[0] >> 4) & 0x7;
  h.opcode = data[0] & 0x0F;
  h.masked = (data[1] & 0x80) != 0;
  std::uint64_t len = data[1] & 0x7F;
  std::size_t pos = 2;
  // 126 and 127 are markers for a longer length field in network byte order. Bytes FE 01 00 mean
  // masked, marker 126, length 256.
  if (len == 126) {
    if (size < pos + 2) return std::nullopt;
    len = (std::uint64_t(data[2]) << 8) | data[3];
    pos += 2;
  } else if (len == 127) {
    if (size < pos + 8) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | data[2 + i];
    pos += 8;
  }
  h.payloadLength = len;
  if (h.masked) {
    if (size < pos + 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) h.mask[i] = data[pos + i];
    pos += 4;
  }
  // 2, 4 or 10 bytes, plus 4 with a mask; wsHeaderProblem() infers the length form used from this
  // sum.
  h.headerLength = pos;
  return h;
}

std::uint16_t wsHeaderProblem(const WsFrameHeader& h) {
  if (!h.masked || h.rsv != 0) return wsCloseProtocolError;
  switch (h.opcode) {
    case 0x0: case 0x1: case 0x2: break;
    case 0x8: case 0x9: case 0xA:
      // This also bounds how much next() buffers while it waits for a control frame.
      if (!h.fin || h.payloadLength > 125) return wsCloseProtocolError;
      break;
    default: return wsCloseProtocolError;
  }
  if (h.payloadLength >> 63) return wsCloseProtocolError;
  // Lengths must use the shortest form.
  if (h.headerLength == 2 + 2 + 4 && h.payloadLength < 126) return wsCloseProtocolError;
  // A masked header with the eight-byte length takes 14 bytes. A length of 65535 would have fitted
  // the two-byte form, so it is refused here, while 65536 passes.
  if (h.headerLength == 2 + 8 + 4 && h.payloadLength <= 0xFFFF) return wsCloseProtocolError;
  return 0;
}

void wsUnmask(std::uint8_t* data, std::size_t size, const std::uint8_t mask[4], std::size_t offset) {
  // The mask repeats every four bytes, and offset keeps the phase when a payload is unmasked in
  // pieces: offset 5 starts with mask[1].
  for (std::size_t i = 0; i < size; ++i) data[i] ^= mask[(offset + i) & 3];
}

std::uint16_t wsCloseReply(std::uint16_t received) {
  if (received == 1005) return wsCloseNormal;
  bool sendable = (received >= 1000 && received <= 1003) || (received >= 1007 && received <= 1014) ||
                  (received >= 3000 && received <= 4999);
  return sendable ? received : wsCloseProtocolError;
}

std::string wsEncodeFrame(WsOpcode opcode, std::string_view payload) {
  std::string out;
  // 10 is the longest header without a mask: two bytes and an eight-byte length.
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  auto n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string wsEncodeClose(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // The code takes two of the 125 bytes a control frame may carry, which leaves 123 for the
  // reason.
  payload.append(reason.substr(0, 123));
  return wsEncodeFrame(WsOpcode::close, payload);
}

std::string wsAcceptKey(std::string_view clientKey) {
  std::string input(clientKey);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // The 20 digest bytes become 28 characters, and EVP_EncodeBlock also writes a terminating NUL,
  // hence the extra byte. Its return value leaves the NUL out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

bool wsValidClientKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

void WsFrameReader::append(const std::uint8_t* data, std::size_t size) {
  if (failed_) return;
  std::size_t start = 0;
  if (skip_ > 0) {
    // Skipped payload never enters the buffer: with skip_ at 1000 and 300 bytes arriving, skip_
    // drops to 700 and nothing is stored. The minimum is taken in 64 bits, so the cast loses
    // nothing.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size));
    skip_ -= n;
    start = n;
  }
  buffer_.append(reinterpret_cast<const char*>(data) + start, size - start);
}

WsFrameReader::Item WsFrameReader::next() {
  using Kind = Item::Kind;
  if (failed_) return {Kind::protocolError, {}, wsCloseProtocolError};
  // While skip_ is above zero the buffer is empty, because skipFrame has already dropped all that
  // had arrived.
  if (skip_ > 0) return {};
  auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer_.data());
  auto header = parseWsFrameHeader(bytes, buffer_.size());
  if (!header) return {};
  if (wsHeaderProblem(*header) != 0) {
    failed_ = true;
    buffer_.clear();
    return {Kind::protocolError, {}, wsCloseProtocolError};
  }
  auto opcode = static_cast<WsOpcode>(header->opcode);
  // Drops the header and whatever payload is buffered, and leaves the rest to append(). The item
  // is thus reported before the payload has arrived.
  auto skipFrame = [&](Kind kind) {
    buffer_.erase(0, header->headerLength);
    auto inBuffer = std::min<std::uint64_t>(header->payloadLength, buffer_.size());
    buffer_.erase(0, static_cast<std::size_t>(inBuffer));
    skip_ = header->payloadLength - inBuffer;
    return Item{kind, {}, 0};
  };
  if (opcode == WsOpcode::binary || opcode == WsOpcode::continuation) return skipFrame(Kind::nonText);
  if (opcode == WsOpcode::text && header->payloadLength > maxText_) return skipFrame(Kind::tooLarge);
  // The parsed header lies within the buffer, so the subtraction cannot wrap, whereas adding the
  // two lengths might for a huge payload. The wait is bounded by maxText_ or 125 bytes.
  if (buffer_.size() - header->headerLength < header->payloadLength) return {};
  auto length = static_cast<std::size_t>(header->payloadLength);
  std::string payload = buffer_.substr(header->headerLength, length);
  buffer_.erase(0, header->headerLength + length);
  wsUnmask(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size(), header->mask);
  switch (opcode) {
    case WsOpcode::text: return {Kind::text, std::move(payload), 0};
    case WsOpcode::ping: return {Kind::ping, std::move(payload), 0};
    case WsOpcode::pong: return {Kind::pong, std::move(payload), 0};
    default: break;
  }
  // Close: a one-byte body is malformed; otherwise the code comes first.
  if (payload.size() == 1) {
    failed_ = true;
    return {Kind::protocolError, {}, wsCloseProtocolError};
  }
  std::uint16_t code = 1005;
  if (payload.size() >= 2) {
    // The casts to unsigned come first because a plain char may be negative and would set the high
    // bits. Bytes 03 E8 give 1000.
    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
    // 1005 stands for "no code" and no endpoint may put it on the wire; taken as
    // the peer's code it would be answered like a close without one.
    if (code == 1005) {
      failed_ = true;
      return {Kind::protocolError, {}, wsCloseProtocolError};
    }
  }
  // The peer's reason text is dropped; only the code is passed on.
  return {Kind::close, {}, code};
}

}  // namespace quavel
