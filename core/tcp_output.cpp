#include "core/tcp_output.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <thread>

#include "core/platform/crash_handler.h"
#include "core/platform/thread_name.h"
#include "core/platform/thread_priority.h"

namespace {

// How long the thread waits for a full socket to take output before it
// looks at newly appended output again.
constexpr int kRoomWaitMs = 1;

// Own storage of sent pieces kept for the next steps' pieces: enough for a
// step or two of output to a full grid. A larger buffer (grown in a burst)
// is freed, not kept, and so is what passes the bounds.
constexpr std::size_t kSpareBuffers = 512;
constexpr std::size_t kSpareCapacity = 64 * 1024;
constexpr std::size_t kSpareBytes = 4 * 1024 * 1024;
// Of those, the most that one send of one outbox passes on.
constexpr std::size_t kSentKept = 8;

using Piece = TcpOutbox::Piece;
using Storage = std::vector<std::vector<uint8_t>>;

// An outbox's share of a batch's hand-over: its next pieces of the record.
// Until its pieces are spread, an outbox is kept alive by its socket: a
// close spreads what was handed over before it first.
struct HandedOutbox {
    TcpOutbox* outbox;
    std::size_t pieces;
};

// Moves buffers from one list of spare storage to another while the other
// stays within the bounds.
void keepSpare(Storage& from, Storage& to, std::size_t& toBytes) {
    while (!from.empty() && to.size() < kSpareBuffers && toBytes + from.back().capacity() <= kSpareBytes) {
        toBytes += from.back().capacity();
        to.push_back(std::move(from.back()));
        from.pop_back();
    }
    from.clear();
}

// The process's one output thread. It is started at the first append and
// lives as long as the process; it holds only outboxes, which their sockets
// close on their own, so it needs no stop.
class TcpOutputThread {
public:
    static TcpOutputThread& instance() {
        // Never destroyed: the thread may still run while the process ends.
        static TcpOutputThread* const thread = new TcpOutputThread();
        return *thread;
    }

    void queue(std::vector<std::shared_ptr<TcpOutbox>>& outboxes) {
        addQueued([&] {
            if (queued_.empty())
                queued_.swap(outboxes);
            else
                queued_.insert(queued_.end(), outboxes.begin(), outboxes.end());
        });
        outboxes.clear();
    }

    void queue(std::shared_ptr<TcpOutbox> outbox) {
        addQueued([&] { queued_.push_back(std::move(outbox)); });
    }

    // A batch's output in one record: each entry's pieces follow the
    // entry's before it. Takes the storage that sends freed for the
    // owner's next pieces. The lists are left empty (with the storage of
    // the thread's last record, for the next batch).
    void handOver(std::vector<HandedOutbox>& entries, std::vector<Piece>& pieces, Storage& spare,
                  std::size_t& spareBytes) {
        addQueued([&] {
            if (handed_.empty()) {
                handed_.swap(entries);
                handedPieces_.swap(pieces);
            } else {
                handed_.insert(handed_.end(), std::make_move_iterator(entries.begin()),
                               std::make_move_iterator(entries.end()));
                handedPieces_.insert(handedPieces_.end(), std::make_move_iterator(pieces.begin()),
                                     std::make_move_iterator(pieces.end()));
            }
            if (!freed_.empty()) keepSpare(freed_, spare, spareBytes);
            freedBytes_ = 0;
        });
        entries.clear();
        pieces.clear();
    }

    // Puts the pieces of every record handed over so far into their
    // outboxes, in order; the outboxes that must be sent go to work (or, on
    // any other thread, to the thread's list). A close, and an append
    // outside a batch, call it first, so that they come after every byte
    // that a batch handed over before them.
    void spreadHandedOver(std::vector<std::shared_ptr<TcpOutbox>>* work = nullptr) {
        std::lock_guard spreading(spreadMutex_);
        {
            std::lock_guard lock(mutex_);
            if (handed_.empty()) return;
            spreading_.swap(handed_);
            spreadingPieces_.swap(handedPieces_);
        }
        std::vector<std::shared_ptr<TcpOutbox>> toQueue;
        std::vector<std::shared_ptr<TcpOutbox>>& queue = work ? *work : toQueue;
        std::size_t at = 0;
        for (HandedOutbox& entry : spreading_) {
            if (entry.outbox->takeHandedOver(spreadingPieces_.data() + at, entry.pieces))
                queue.push_back(entry.outbox->shared_from_this());
            at += entry.pieces;
        }
        spreading_.clear();
        spreadingPieces_.clear();
        if (!toQueue.empty()) this->queue(toQueue);
    }

private:
    TcpOutputThread() { std::thread([this] { run(); }).detach(); }

    template <class Add>
    void addQueued(Add add) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            add();
            wake = idle_;
        }
        // Only a sleeping thread needs the (costly) wake-up; a busy one looks
        // at the list again before it sleeps.
        if (wake) wakeUp_.notify_one();
    }

    void run() {
        platform::nameThisThread("tcp output");
        platform::prepareThreadForCrashes();
        std::vector<std::shared_ptr<TcpOutbox>> work;
        std::vector<std::shared_ptr<TcpOutbox>> full;  // waiting for room
        std::vector<SocketHandle> handles;
        std::vector<uint8_t> writable;
        Storage sentStorage;  // freed by this cycle's sends
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (queued_.empty() && handed_.empty() && full.empty()) {
                    idle_ = true;
                    wakeUp_.wait(lock, [this] { return !queued_.empty() || !handed_.empty(); });
                    idle_ = false;
                }
                work.swap(queued_);
                if (!sentStorage.empty()) keepSpare(sentStorage, freed_, freedBytes_);
            }
            spreadHandedOver(&work);
            if (!full.empty()) {
                // Full sockets are tried again once they have room; the wait
                // for it is short, and none while other output waits.
                handles.clear();
                for (const auto& outbox : full) handles.push_back(outbox->socket());
                writable.assign(full.size(), 0);
                net::waitWritable(handles.data(), static_cast<int>(handles.size()), writable.data(),
                                  work.empty() ? kRoomWaitMs : 0);
                for (size_t i = 0; i < full.size(); ++i)
                    if (writable[i]) work.push_back(full[i]);
            }
            for (const auto& outbox : work) {
                const bool leftOver = outbox->sendWaiting(sentStorage);
                // Only peers that stopped reading are ever full: a short list.
                const auto known = std::find(full.begin(), full.end(), outbox);
                if (leftOver && known == full.end())
                    full.push_back(outbox);
                else if (!leftOver && known != full.end())
                    full.erase(known);
            }
            work.clear();
        }
    }

    std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::vector<std::shared_ptr<TcpOutbox>> queued_;  // under mutex_
    bool idle_ = false;                               // under mutex_
    // Under mutex_: the records handed over and not yet spread, and the
    // storage that sends freed, waiting for a batch to take it.
    std::vector<HandedOutbox> handed_;
    std::vector<Piece> handedPieces_;
    Storage freed_;
    std::size_t freedBytes_ = 0;
    // Held while records are spread, so that a close or an append waits for
    // a record that is being spread.
    std::mutex spreadMutex_;
    std::vector<HandedOutbox> spreading_;  // under spreadMutex_
    std::vector<Piece> spreadingPieces_;   // under spreadMutex_
};

// The process's one closer thread: it makes the closes that the owners of
// sockets hand over. A close can wait a little, a step cannot: the thread
// runs only on CPU time that ordinary threads leave. The system still hands
// it the core of a step now and then (the step that woke it, when the
// step's share of the core runs out at that moment), so it takes a few
// closes at a time and gives the core back between them instead of holding
// it for a hundred. On a machine too busy to leave it any time, the owners
// make the closes that wait (makeStalledCloses), so none waits for long.
class TcpCloser {
public:
    static TcpCloser& instance() {
        // Never destroyed, as the output thread.
        static TcpCloser* const closer = new TcpCloser();
        return *closer;
    }

    void queue(std::vector<std::shared_ptr<TcpOutbox>>& outboxes) {
        if (outboxes.empty()) return;
        bool wake;
        {
            std::lock_guard lock(mutex_);
            // Work that reaches a closer with none in hand starts the clock
            // of its progress.
            if (queued_.empty() && !inHand_) progressNs_.store(nowNs(), std::memory_order_relaxed);
            queued_.insert(queued_.end(), std::make_move_iterator(outboxes.begin()),
                           std::make_move_iterator(outboxes.end()));
            waiting_.store(queued_.size(), std::memory_order_release);
            wake = idle_;
        }
        outboxes.clear();
        if (wake) wakeUp_.notify_one();
    }

    void queue(std::shared_ptr<TcpOutbox> outbox) {
        std::vector<std::shared_ptr<TcpOutbox>> one{std::move(outbox)};
        queue(one);
    }

    // Whether closes wait for a thread that has made none for a while.
    bool stalled() const {
        if (waiting_.load(std::memory_order_acquire) == 0) return false;
        return nowNs() - progressNs_.load(std::memory_order_relaxed) > kStalledNs;
    }

    // Makes, on the calling thread, the oldest few of the closes that wait
    // for a stalled closer thread; the next few not before another stall.
    void makeStalled() {
        std::vector<std::shared_ptr<TcpOutbox>> taken;
        {
            std::lock_guard lock(mutex_);
            if (!stalled()) return;
            take(kMostClosesTakenOver, taken);
            progressNs_.store(nowNs(), std::memory_order_relaxed);
        }
        closeAll(taken);
    }

    // Closes handed over (queued or in a batch) and not yet made.
    std::atomic<int> pending{0};
    std::atomic<int> maxPending{kDefaultPendingCloses};

private:
    // Closes the thread takes at a time: a few tens of microseconds of work.
    static constexpr std::size_t kClosesAtATime = 8;
    // How long closes may wait for the thread to make one before their
    // owners make them: far longer than the thread ever waits for a core
    // that other threads leave it.
    static constexpr int64_t kStalledNs = 20'000'000;
    // What an owner makes of them at a time: a share of a step.
    static constexpr std::size_t kMostClosesTakenOver = 8;

    TcpCloser() { std::thread([this] { run(); }).detach(); }

    static int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Under mutex_: moves the oldest closes, at most most of them, over.
    void take(std::size_t most, std::vector<std::shared_ptr<TcpOutbox>>& into) {
        const std::size_t count = std::min(most, queued_.size());
        for (std::size_t i = 0; i < count; ++i) {
            into.push_back(std::move(queued_.front()));
            queued_.pop_front();
        }
        waiting_.store(queued_.size(), std::memory_order_release);
    }

    void closeAll(std::vector<std::shared_ptr<TcpOutbox>>& outboxes) {
        for (const auto& outbox : outboxes) {
            outbox->close();
            pending.fetch_sub(1, std::memory_order_acq_rel);
        }
        outboxes.clear();
    }

    void run() {
        platform::nameThisThread("tcp closer");
        platform::prepareThreadForCrashes();
        platform::runThisThreadWhenCoresAreFree();
        std::vector<std::shared_ptr<TcpOutbox>> work;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                inHand_ = false;
                progressNs_.store(nowNs(), std::memory_order_relaxed);
                if (queued_.empty()) {
                    idle_ = true;
                    wakeUp_.wait(lock, [this] { return !queued_.empty(); });
                    idle_ = false;
                }
                take(kClosesAtATime, work);
                inHand_ = true;
            }
            closeAll(work);
            // A thread that waits for this core gets it now; with none
            // waiting this returns at once.
            std::this_thread::yield();
        }
    }

    std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::deque<std::shared_ptr<TcpOutbox>> queued_;  // under mutex_
    bool idle_ = false;                              // under mutex_
    bool inHand_ = false;                            // under mutex_: the thread is making closes it took
    std::atomic<std::size_t> waiting_{0};            // queued_.size(), for a look without the lock
    // When the thread last made a close, or work reached it idle.
    std::atomic<int64_t> progressNs_{0};
};

// The batch of the calling thread, if one lives.
thread_local TcpOutputBatch* threadBatch = nullptr;
// The (empty) list storage for the thread's next batch: a step's batch is
// as long as the last one's, and need not grow anew.
thread_local std::vector<TcpOutbox*> spareBatchStorage;
thread_local std::vector<HandedOutbox> spareEntries;
thread_local std::vector<Piece> sparePieces;
// Empty storage for the own pieces of the thread's batches, so that a
// step's frames go into the bytes of an earlier step's instead of new ones.
thread_local Storage spareOwn;
thread_local std::size_t spareOwnBytes = 0;

}  // namespace

void closeInTheBackground(std::shared_ptr<TcpOutbox> outbox, bool leaveInputWatch) {
    if (!outbox) return;
    if (leaveInputWatch) outbox->leaveInputWatchOnClose();
    TcpCloser& closer = TcpCloser::instance();
    if (closer.pending.fetch_add(1, std::memory_order_acq_rel) >= closer.maxPending.load(std::memory_order_relaxed)) {
        closer.pending.fetch_sub(1, std::memory_order_acq_rel);
        if (TcpOutputBatch* batch = TcpOutputBatch::current()) batch->keep(outbox);
        outbox->handOverStaged();
        outbox->close();
        return;
    }
    if (TcpOutputBatch* batch = TcpOutputBatch::current())
        batch->addClose(std::move(outbox));
    else
        closer.queue(std::move(outbox));
}

void setMaxPendingCloses(int closes) {
    TcpCloser::instance().maxPending.store(std::max(closes, 1), std::memory_order_relaxed);
}

int pendingCloses() { return TcpCloser::instance().pending.load(std::memory_order_acquire); }

void makeStalledCloses() {
    TcpCloser& closer = TcpCloser::instance();
    if (closer.stalled()) closer.makeStalled();
}

TcpOutputBatch* TcpOutputBatch::current() { return threadBatch; }

namespace {

std::atomic<int32_t> tcpFramesSent{0};
std::atomic<int32_t> tcpBytesSent{0};

void addSentFrames(int32_t frames, int32_t bytes) {
    if (frames == 0) return;
    tcpFramesSent.fetch_add(frames, std::memory_order_relaxed);
    tcpBytesSent.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

void countSentFrame(int bytes) {
    if (TcpOutputBatch* batch = threadBatch) {
        ++batch->frames_;
        batch->frameBytes_ += bytes;
        return;
    }
    addSentFrames(1, bytes);
}

void takeSentFrameCounts(int32_t& frames, int32_t& bytes) {
    for (TcpOutputBatch* batch = threadBatch; batch; batch = batch->outer_) {
        addSentFrames(batch->frames_, batch->frameBytes_);
        batch->frames_ = 0;
        batch->frameBytes_ = 0;
    }
    frames = tcpFramesSent.exchange(0);
    bytes = tcpBytesSent.exchange(0);
}

TcpOutputBatch::TcpOutputBatch() : outboxes_(std::move(spareBatchStorage)), outer_(threadBatch) {
    threadBatch = this;
}

TcpOutputBatch::~TcpOutputBatch() {
    threadBatch = outer_;
    addSentFrames(frames_, frameBytes_);
    // Every outbox's output of the batch goes over at once, before any close.
    std::vector<HandedOutbox>& entries = spareEntries;
    std::vector<Piece>& pieces = sparePieces;
    for (TcpOutbox* outbox : outboxes_)
        if (const std::size_t count = outbox->moveStaged(pieces)) entries.push_back({outbox, count});
    if (!entries.empty()) TcpOutputThread::instance().handOver(entries, pieces, spareOwn, spareOwnBytes);
    if (!closes_.empty()) TcpCloser::instance().queue(closes_);
    kept_.clear();
    outboxes_.clear();
    if (outboxes_.capacity() > spareBatchStorage.capacity()) spareBatchStorage = std::move(outboxes_);
}

bool TcpOutbox::append(const uint8_t* head, std::size_t headCount, const uint8_t* data, std::size_t count) {
    if (failed()) return false;
    if (TcpOutputBatch* batch = threadBatch) {
        if (staged_.empty() || staged_.back().shared) {
            staged_.emplace_back();
            if (!spareOwn.empty()) {
                spareOwnBytes -= spareOwn.back().capacity();
                staged_.back().own = std::move(spareOwn.back());
                spareOwn.pop_back();
            }
        }
        std::vector<uint8_t>& own = staged_.back().own;
        own.insert(own.end(), head, head + headCount);
        own.insert(own.end(), data, data + count);
        staged(*batch, headCount + count);
        return true;
    }
    // After whatever a batch of the owner's handed over before.
    TcpOutputThread::instance().spreadHandedOver();
    std::unique_lock lock(appendMutex_);
    if (appended_.empty() || appended_.back().shared) appended_.emplace_back();
    std::vector<uint8_t>& own = appended_.back().own;
    own.insert(own.end(), head, head + headCount);
    own.insert(own.end(), data, data + count);
    appended(lock, headCount + count);
    return true;
}

bool TcpOutbox::appendShared(const SharedBytes& bytes) {
    if (failed()) return false;
    if (TcpOutputBatch* batch = threadBatch) {
        staged_.push_back(Piece{{}, bytes});
        staged(*batch, bytes->size());
        return true;
    }
    TcpOutputThread::instance().spreadHandedOver();
    std::unique_lock lock(appendMutex_);
    appended_.push_back(Piece{{}, bytes});
    appended(lock, bytes->size());
    return true;
}

void TcpOutbox::appended(std::unique_lock<std::mutex>& lock, std::size_t count) {
    handed_.store(handed_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    const bool queue = !queued_;
    queued_ = true;
    lock.unlock();
    // Only an append outside a batch comes here.
    if (queue) TcpOutputThread::instance().queue(shared_from_this());
}

void TcpOutbox::staged(TcpOutputBatch& batch, std::size_t count) {
    stagedBytes_ += count;
    if (inBatch_) return;
    inBatch_ = true;
    batch.addOutput(this);
}

void TcpOutbox::handOverStaged() {
    if (staged_.empty()) return;
    TcpOutputThread& thread = TcpOutputThread::instance();
    thread.spreadHandedOver();
    std::vector<Piece> pieces;
    const std::size_t count = moveStaged(pieces);
    if (takeHandedOver(pieces.data(), count)) thread.queue(shared_from_this());
}

std::size_t TcpOutbox::moveStaged(std::vector<Piece>& pieces) {
    inBatch_ = false;
    if (staged_.empty()) return 0;
    // Counted before the output thread can see (and send) the pieces.
    handed_.store(handed_.load(std::memory_order_relaxed) + stagedBytes_, std::memory_order_relaxed);
    stagedBytes_ = 0;
    const std::size_t count = staged_.size();
    pieces.insert(pieces.end(), std::make_move_iterator(staged_.begin()), std::make_move_iterator(staged_.end()));
    staged_.clear();
    return count;
}

bool TcpOutbox::takeHandedOver(Piece* pieces, std::size_t count) {
    std::lock_guard lock(appendMutex_);
    appended_.insert(appended_.end(), std::make_move_iterator(pieces), std::make_move_iterator(pieces + count));
    const bool queue = !queued_;
    queued_ = true;
    return queue;
}

void TcpOutbox::takeAppended() {
    std::lock_guard lock(appendMutex_);
    queued_ = false;
    sending_.insert(sending_.end(), std::make_move_iterator(appended_.begin()),
                    std::make_move_iterator(appended_.end()));
    appended_.clear();
}

void TcpOutbox::passSent(Piece& piece) {
    piece.shared.reset();
    if (piece.own.capacity() == 0 || piece.own.capacity() > kSpareCapacity || sentStorage_.size() >= kSentKept) {
        piece.own = {};
        return;
    }
    piece.own.clear();
    sentStorage_.push_back(std::move(piece.own));
}

void TcpOutbox::fail(int error) {
    error_.store(error, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_release);
}

bool TcpOutbox::sendTaken() {
    constexpr size_t kPiecesPerCall = 64;
    net::OutgoingPiece pieces[kPiecesPerCall];
    bool leftOver = false;
    while (sendingFront_ < sending_.size()) {
        size_t count = 0;
        for (size_t at = sendingFront_; at < sending_.size() && count < kPiecesPerCall; ++at) {
            const std::vector<uint8_t>& bytes = sending_[at].bytes();
            const size_t skip = count == 0 ? sendingOffset_ : 0;
            pieces[count++] = {bytes.data() + skip, bytes.size() - skip};
        }
        const int64_t sent = net::sendGathered(socket_, pieces, static_cast<int>(count));
        if (sent < 0) {
            const int error = net::lastError();
            if (error == net::wsa::WouldBlock)
                leftOver = true;
            else
                fail(error);
            break;
        }
        sent_.fetch_add(static_cast<uint64_t>(sent), std::memory_order_acq_rel);
        // Passes the pieces sent whole; the offset points into the next one,
        // whose storage is in use until it is sent whole too.
        auto left = static_cast<size_t>(sent);
        while (sendingFront_ < sending_.size()) {
            Piece& piece = sending_[sendingFront_];
            const size_t rest = piece.bytes().size() - sendingOffset_;
            if (left < rest) {
                sendingOffset_ += left;
                break;
            }
            left -= rest;
            passSent(piece);
            ++sendingFront_;
            sendingOffset_ = 0;
        }
    }
    // Moving the rest to the front costs no more than the pieces passed.
    if (2 * sendingFront_ >= sending_.size()) {
        sending_.erase(sending_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(sendingFront_));
        sendingFront_ = 0;
    }
    return leftOver;
}

bool TcpOutbox::sendWaiting(std::vector<std::vector<uint8_t>>& freed) {
    std::lock_guard lock(sendMutex_);
    if (closed_ || failed()) return false;
    takeAppended();
    const bool leftOver = sendTaken();
    for (auto& storage : sentStorage_) freed.push_back(std::move(storage));
    sentStorage_.clear();
    return leftOver;
}

void TcpOutbox::close() {
    // What a batch handed over before the close goes first.
    TcpOutputThread::instance().spreadHandedOver();
    std::lock_guard lock(sendMutex_);
    if (closed_) return;
    if (!failed()) {
        takeAppended();
        sendTaken();
    }
    closed_ = true;
    sending_.clear();
    sentStorage_.clear();
    sendingFront_ = 0;
    sendingOffset_ = 0;
    // A socket leaves the watch before its handle is closed and can be
    // handed out again.
    if (leaveInputWatch_) net::unwatchInput(socket_);
    net::shutdownBoth(socket_);
    net::closeSocket(socket_);
}
