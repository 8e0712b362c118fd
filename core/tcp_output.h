// The output of connected TCP sockets, sent by one thread of the process.
//
// A server step that sends a frame to a hundred clients must not wait for a
// hundred system calls, each of which may also hand the CPU to the receiving
// process on this machine. So a socket's owner only appends its frames to
// the socket's outbox; the output thread takes what was appended and sends
// it without ever waiting. What a socket does not take stays in the outbox
// and goes first the next time the socket can take output. A send error is
// kept in the outbox for the owner to find at its next send or receive.
//
// A server step's appends are kept on the step's side and handed over at
// its end as one record for all its outboxes, which the output thread
// spreads into them; a close, and an append outside a step, spread what
// was handed over before them first.
//
// Bytes keep their order per socket; nothing is ever cut. Closing a socket
// first hands it what is still waiting, once and without waiting, as a
// close right after a send did before. The close itself is made by a
// thread of its own (closeInTheBackground): on loopback a close also runs
// the peer's side of it, which costs a step that drops a hundred
// connections more than all else it does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/net.h"

class TcpOutputBatch;

// Bytes that several outboxes send (one frame to many sockets), kept once.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class TcpOutbox : public std::enable_shared_from_this<TcpOutbox> {
public:
    // Always made by make_shared: the output thread keeps it alive while it
    // works on it. A batch, and a batch's record until the output thread has
    // spread it, hold only a pointer: the owner gives an outbox up only
    // through closeInTheBackground, which sees to that, or outside a batch
    // once it has closed it (a close spreads what was handed over before).
    explicit TcpOutbox(SocketHandle socket) : socket_(socket) {}
    TcpOutbox(const TcpOutbox&) = delete;
    TcpOutbox& operator=(const TcpOutbox&) = delete;

    // The owner's side. While a TcpOutputBatch lives on the owner's thread,
    // what it appends is kept on its side, without a lock, and handed over
    // in one go when the batch ends.
    // Appends the bytes (a frame's header and its payload) for the output
    // thread; false when the outbox has failed already (nothing appended).
    bool append(const uint8_t* head, std::size_t headCount, const uint8_t* data, std::size_t count);
    // The same for bytes shared with other outboxes, which are not copied.
    bool appendShared(const SharedBytes& bytes);
    // Bytes appended and not yet taken by the socket (the owner's side: with
    // what its batch keeps).
    std::size_t unsent() const {
        return static_cast<std::size_t>(handed_.load(std::memory_order_relaxed) - sent_.load(std::memory_order_acquire)) +
               stagedBytes_;
    }
    // Whether a send failed, and with which error.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    int error() const { return error_.load(std::memory_order_relaxed); }
    // Hands the socket what is waiting, once and without waiting, then shuts
    // it down and closes it (out of the input watch first, when asked); the
    // output thread leaves it alone from then on.
    void close();
    // Whether close takes the socket out of the input watch first.
    void leaveInputWatchOnClose() { leaveInputWatch_ = true; }

    // Hands over what the owner's batch appended so far, now and on its own
    // (the batch's end hands over every outbox's at once).
    void handOverStaged();

    // The output thread's side: takes what was appended and sends what the
    // socket takes now, adding the storage of pieces sent whole to freed.
    // True when output is left over for a later try.
    bool sendWaiting(std::vector<std::vector<uint8_t>>& freed);
    SocketHandle socket() const { return socket_; }

    // A run of the output: bytes of this outbox's own, or shared ones.
    struct Piece {
        std::vector<uint8_t> own;
        SharedBytes shared;
        const std::vector<uint8_t>& bytes() const { return shared ? *shared : own; }
    };

    // The batch's end: moves what the batch appended to the end of pieces,
    // counted as handed over, and tells how many pieces that was.
    std::size_t moveStaged(std::vector<Piece>& pieces);
    // The output thread's side of a batch's hand-over: takes count pieces
    // (moved from) after what was appended before; true when the outbox must
    // be put on the thread's list.
    bool takeHandedOver(Piece* pieces, std::size_t count);

private:
    // Counts bytes appended outside a batch and puts the outbox on the
    // output thread's list when it is not there yet.
    void appended(std::unique_lock<std::mutex>& lock, std::size_t count);
    // Counts bytes kept during the owner's batch and puts the outbox on the
    // batch's list when it is not there yet.
    void staged(TcpOutputBatch& batch, std::size_t count);
    void takeAppended();
    // Sends from the front while the socket takes it; true when output is
    // left over (an error is kept by fail).
    bool sendTaken();
    // Lets go of a piece that was sent whole, keeping its own storage for
    // reuse.
    void passSent(Piece& piece);
    void fail(int error);

    const SocketHandle socket_;
    // Held while the socket is used for sending and while it is closed, so
    // that no send reaches a handle that was closed (and maybe reused).
    std::mutex sendMutex_;
    bool closed_ = false;              // under sendMutex_
    bool leaveInputWatch_ = false;     // set before the close is handed over
    // Under sendMutex_: taken, not yet sent. A vector, not a deque, so that
    // its storage stays from one send to the next: the pieces before
    // sendingFront_ are sent whole (and hold nothing any more); they leave
    // once they are at least half of it, or all of it.
    std::vector<Piece> sending_;
    std::size_t sendingFront_ = 0;     // under sendMutex_: the piece being sent
    std::size_t sendingOffset_ = 0;    // under sendMutex_: sent of that piece
    // Under sendMutex_: the storage of own pieces sent whole in this send,
    // passed on for reuse when the send ends.
    std::vector<std::vector<uint8_t>> sentStorage_;
    std::mutex appendMutex_;
    std::vector<Piece> appended_;      // under appendMutex_
    bool queued_ = false;              // under appendMutex_: on the thread's list
    // The owner's only, on cache lines of their own, which the output
    // thread never writes: a step that sends one frame to a hundred sockets
    // reads and writes these of each, and would otherwise wait for each
    // line to come back from the output thread's core. Appended during the
    // batch, not yet handed over, and their bytes; the bytes handed over,
    // ever (written by the owner only, at the hand-over, once, instead of
    // one atomic add per frame).
    alignas(64) std::vector<Piece> staged_;
    std::size_t stagedBytes_ = 0;
    std::atomic<uint64_t> handed_{0};
    bool inBatch_ = false;             // the owner's: on its batch's list
    // The bytes the socket took, ever: written by the output thread at
    // every send, read by the owner.
    alignas(64) std::atomic<uint64_t> sent_{0};
    // Written once, at a failure.
    alignas(64) std::atomic<bool> failed_{false};
    std::atomic<int> error_{0};
};

// Hands the outbox to the process's closer thread, which closes it
// (TcpOutbox::close) soon after, first taking its socket out of the input
// watch when leaveInputWatch is set. While the most closes that may wait
// are waiting already, the caller closes it at once instead, so that the
// handles waiting to be closed stay bounded.
void closeInTheBackground(std::shared_ptr<TcpOutbox> outbox, bool leaveInputWatch = false);
// The closer thread runs on the CPU time that other threads leave. When it
// has made no close for 20 ms with closes waiting (a machine too busy to
// leave it any), the calling thread makes the oldest 8 of them; otherwise
// this does nothing but look at an atomic. The server step calls it once a
// step, so closes go on, 8 every 20 ms, however busy the machine.
void makeStalledCloses();
// The most closes that may wait (at least 1; kDefaultPendingCloses until
// set), and how many wait now.
inline constexpr int kDefaultPendingCloses = 256;
void setMaxPendingCloses(int closes);
int pendingCloses();

// Counts a frame handed to a socket for the traffic statistics, whether or
// not it can be sent. While a TcpOutputBatch lives on the thread the count
// is kept in the batch and added once when it ends: a locked add for each
// frame, right after the last one's bytes were written, waits for those
// writes to be done, and a step hands a frame to a hundred sockets.
void countSentFrame(int bytes);
// The frames counted since the last call, process-wide (with those of the
// calling thread's batch so far); the counts restart from 0.
void takeSentFrameCounts(int32_t& frames, int32_t& bytes);

// While one lives on a thread, the outboxes that the thread appends to, and
// those it closes, are handed over together when it ends: a server step
// wakes the output thread once for all its output and the closer once for
// all its closes, not once per socket. The output goes over as one record
// under one lock, which the output thread spreads into the outboxes, so the
// step's end touches no outbox field that the output thread writes.
class TcpOutputBatch {
public:
    TcpOutputBatch();
    ~TcpOutputBatch();
    TcpOutputBatch(const TcpOutputBatch&) = delete;
    TcpOutputBatch& operator=(const TcpOutputBatch&) = delete;

    // The batch living on the calling thread, if any.
    static TcpOutputBatch* current();
    // The outbox stays alive until the batch ends: it is its socket's, whose
    // every close goes through closeInTheBackground (which keeps it). So
    // the list holds no reference, whose count the output thread's core
    // writes too.
    void addOutput(TcpOutbox* outbox) { outboxes_.push_back(outbox); }
    void addClose(std::shared_ptr<TcpOutbox> outbox) { closes_.push_back(std::move(outbox)); }
    // Keeps an outbox that was closed at once alive until the batch ends.
    void keep(std::shared_ptr<TcpOutbox> outbox) { kept_.push_back(std::move(outbox)); }

private:
    friend void countSentFrame(int bytes);
    friend void takeSentFrameCounts(int32_t& frames, int32_t& bytes);

    // Frames counted during the batch, not yet in the process-wide counts.
    int32_t frames_ = 0;
    int32_t frameBytes_ = 0;
    std::vector<TcpOutbox*> outboxes_;
    std::vector<std::shared_ptr<TcpOutbox>> closes_;
    std::vector<std::shared_ptr<TcpOutbox>> kept_;
    TcpOutputBatch* outer_;
};
