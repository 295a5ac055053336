#pragma once
// Server side of RFC 6455 framing. The signaling socket's rules are per frame (a
// continuation frame is refused, an oversized frame is refused before its payload
// is read), so frames are read one by one and never reassembled.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quavel {

enum class WsOpcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

// Close codes the server uses besides the application's own.
inline constexpr std::uint16_t wsCloseNormal = 1000;
inline constexpr std::uint16_t wsCloseProtocolError = 1002;

struct WsFrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t payloadLength = 0;
  std::uint8_t mask[4] = {0, 0, 0, 0};
  std::size_t headerLength = 0;  // bytes of the header itself
};

// Reads a frame header from the start of `data`. Nothing when more bytes are
// needed. Throws nothing: a header that breaks the framing rules is reported by
// wsHeaderProblem().
std::optional<WsFrameHeader> parseWsFrameHeader(const std::uint8_t* data, std::size_t size);

// The close code for a header a server must refuse regardless of the
// application: unmasked client frame, reserved bits, unknown opcode, a control
// frame that is fragmented or longer than 125 bytes, a non-minimal length or one
// with the top bit set. 0 when the header is acceptable.
std::uint16_t wsHeaderProblem(const WsFrameHeader& header);

// Applies the client's mask in place; `offset` is the payload position of data[0].
void wsUnmask(std::uint8_t* data, std::size_t size, const std::uint8_t mask[4], std::size_t offset = 0);

// The code a server answers a peer's close frame with. The peer's own code when
// it may be sent on the wire; 1000 when the peer sent none (1005); 1002 for a code
// no endpoint may send (0-999, 1004-1006, 1015, 1016-2999, 5000 and above), so a
// reserved code is never echoed back.
std::uint16_t wsCloseReply(std::uint16_t received);

// One unmasked server frame with FIN set.
std::string wsEncodeFrame(WsOpcode opcode, std::string_view payload);
// A close frame: code and reason (the reason is cut to fit 125 bytes).
std::string wsEncodeClose(std::uint16_t code, std::string_view reason);

// Sec-WebSocket-Accept for a client key: base64(SHA-1(key + GUID)).
std::string wsAcceptKey(std::string_view clientKey);
// A valid Sec-WebSocket-Key is the base64 form of 16 bytes.
bool wsValidClientKey(std::string_view key);

// Reads client frames one at a time from the bytes of a connection. A text frame
// over `maxTextBytes`, and every binary or continuation frame, is reported from its
// header alone; its payload is then skipped, never buffered, so the reader can
// still find the close frame that follows.
class WsFrameReader {
 public:
  struct Item {
    enum class Kind { needMore, text, nonText, tooLarge, close, ping, pong, protocolError };
    Kind kind = Kind::needMore;
    std::string payload;            // text, ping, pong: the unmasked payload
    std::uint16_t closeCode = 0;    // close: the peer's code (1005 when it sent none)
  };

  explicit WsFrameReader(std::size_t maxTextBytes) : maxText_(maxTextBytes) {}
  void append(const std::uint8_t* data, std::size_t size);
  void append(std::string_view bytes) { append(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
  // The next complete item; needMore when the buffer does not hold one. After
  // protocolError the reader reports only protocolError.
  Item next();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t maxText_;
  std::string buffer_;
  std::uint64_t skip_ = 0;
  bool failed_ = false;
};

}  // namespace quavel
