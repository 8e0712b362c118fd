#include "core/tcp_output.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "core/platform/crash_handler.h"

namespace {

// How long the thread waits for a full socket to take output before it
// looks at newly appended output again.
constexpr int kRoomWaitMs = 1;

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
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (queued_.empty())
                queued_.swap(outboxes);
            else
                queued_.insert(queued_.end(), outboxes.begin(), outboxes.end());
            wake = idle_;
        }
        outboxes.clear();
        // Only a sleeping thread needs the (costly) wake-up; a busy one looks
        // at the list again before it sleeps.
        if (wake) wakeUp_.notify_one();
    }

private:
    TcpOutputThread() { std::thread([this] { run(); }).detach(); }

    void run() {
        platform::prepareThreadForCrashes();
        std::vector<std::shared_ptr<TcpOutbox>> work;
        std::vector<std::shared_ptr<TcpOutbox>> full;  // waiting for room
        std::vector<SocketHandle> handles;
        std::vector<uint8_t> writable;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (queued_.empty() && full.empty()) {
                    idle_ = true;
                    wakeUp_.wait(lock, [this] { return !queued_.empty(); });
                    idle_ = false;
                }
                work.swap(queued_);
            }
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
                const bool leftOver = outbox->sendWaiting();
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
};

// The batch of the calling thread, if one lives.
thread_local std::vector<std::shared_ptr<TcpOutbox>>* threadBatch = nullptr;

}  // namespace

TcpOutputBatch::TcpOutputBatch() : outer_(threadBatch) { threadBatch = &outboxes_; }

TcpOutputBatch::~TcpOutputBatch() {
    threadBatch = outer_;
    if (!outboxes_.empty()) TcpOutputThread::instance().queue(outboxes_);
}

bool TcpOutbox::append(const uint8_t* head, std::size_t headCount, const uint8_t* data, std::size_t count) {
    if (failed()) return false;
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
    std::unique_lock lock(appendMutex_);
    appended_.push_back(Piece{{}, bytes});
    appended(lock, bytes->size());
    return true;
}

void TcpOutbox::appended(std::unique_lock<std::mutex>& lock, std::size_t count) {
    unsent_.fetch_add(count, std::memory_order_acq_rel);
    const bool queue = !queued_;
    queued_ = true;
    lock.unlock();
    if (!queue) return;
    if (threadBatch) {
        threadBatch->push_back(shared_from_this());
    } else {
        std::vector<std::shared_ptr<TcpOutbox>> one{shared_from_this()};
        TcpOutputThread::instance().queue(one);
    }
}

void TcpOutbox::takeAppended() {
    std::lock_guard lock(appendMutex_);
    queued_ = false;
    for (Piece& piece : appended_) sending_.push_back(std::move(piece));
    appended_.clear();
}

void TcpOutbox::fail(int error) {
    error_.store(error, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_release);
}

bool TcpOutbox::sendTaken() {
    constexpr size_t kPiecesPerCall = 64;
    net::OutgoingPiece pieces[kPiecesPerCall];
    while (!sending_.empty()) {
        size_t count = 0;
        for (auto piece = sending_.begin(); piece != sending_.end() && count < kPiecesPerCall; ++piece) {
            const std::vector<uint8_t>& bytes = piece->bytes();
            const size_t skip = count == 0 ? sendingOffset_ : 0;
            pieces[count++] = {bytes.data() + skip, bytes.size() - skip};
        }
        const int64_t sent = net::sendGathered(socket_, pieces, static_cast<int>(count));
        if (sent < 0) {
            const int error = net::lastError();
            if (error == net::wsa::WouldBlock) return true;
            fail(error);
            return false;
        }
        unsent_.fetch_sub(static_cast<std::size_t>(sent), std::memory_order_acq_rel);
        // Drops the pieces sent whole; the offset points into the next one.
        auto left = static_cast<size_t>(sent);
        while (!sending_.empty()) {
            const size_t rest = sending_.front().bytes().size() - sendingOffset_;
            if (left < rest) {
                sendingOffset_ += left;
                break;
            }
            left -= rest;
            sending_.pop_front();
            sendingOffset_ = 0;
        }
    }
    return false;
}

bool TcpOutbox::sendWaiting() {
    std::lock_guard lock(sendMutex_);
    if (closed_ || failed()) return false;
    takeAppended();
    return sendTaken();
}

void TcpOutbox::close() {
    std::lock_guard lock(sendMutex_);
    if (closed_) return;
    if (!failed()) {
        takeAppended();
        sendTaken();
    }
    closed_ = true;
    sending_.clear();
    sendingOffset_ = 0;
    net::shutdownBoth(socket_);
    net::closeSocket(socket_);
}
