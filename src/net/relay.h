#pragma once
// The byte relay between two streams, with half-close: when one direction
// ends, the stream it read from stops reading and the stream it wrote to is
// closed for writing, so the peer sees the end while the other direction
// still flows. A half-open pair holds its descriptors until the other
// direction ends too, or, with a limit, until that limit passes; then both
// streams are closed.
//
// Thread rules: run on one strand, which both streams belong to. The
// callbacks run on it too.

#include <chrono>
#include <functional>
#include <optional>

#include "net/stream.h"

namespace net {

// The side a direction reads from.
enum class RelaySide { A, B };

struct RelayOptions {
  // Where A's and B's bytes are read, when not from the streams themselves
  // (a BufferedStream holding what came behind a request head).
  StreamPtr aReader, bReader;
  // Once one direction has ended, how long the other may go on; none: as
  // long as it takes.
  std::optional<std::chrono::steady_clock::duration> halfOpenLimit;
  // The direction reading `from` ended. Runs before its half-close, and
  // also for a direction that ends after the limit closed both streams.
  std::function<void(RelaySide from, const CopyResult&)> onCopyEnd;
  // Replaces the half-close of the direction reading `from`. The default
  // closes the other stream's write side (the whole stream where it cannot
  // close one side alone), then `from`'s read side where it can. Not run
  // for a direction that ends after the relay did.
  std::function<asio::awaitable<void>(RelaySide from)> halfClose;
};

struct RelayResult {
  // Empty for a direction that had not ended when the relay did.
  std::optional<CopyResult> aToB, bToA;
  bool halfOpenExpired = false;
};

// Relays until both directions have ended or the half-open limit passed,
// then closes both streams.
asio::awaitable<RelayResult> relay(StreamPtr a, StreamPtr b, RelayOptions options = {});

}  // namespace net
