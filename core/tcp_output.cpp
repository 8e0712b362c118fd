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
    bool queue;
    {
        std::lock_guard lock(appendMutex_);
        appended_.insert(appended_.end(), head, head + headCount);
        appended_.insert(appended_.end(), data, data + count);
        unsent_.fetch_add(headCount + count, std::memory_order_acq_rel);
        queue = !queued_;
        queued_ = true;
    }
    if (!queue) return true;
    if (threadBatch) {
        threadBatch->push_back(shared_from_this());
    } else {
        std::vector<std::shared_ptr<TcpOutbox>> one{shared_from_this()};
        TcpOutputThread::instance().queue(one);
    }
    return true;
}

void TcpOutbox::takeAppended() {
    std::lock_guard lock(appendMutex_);
    queued_ = false;
    if (appended_.empty()) return;
    if (sendingOffset_ == sending_.size()) {
        sending_.clear();
        sendingOffset_ = 0;
        sending_.swap(appended_);
    } else {
        sending_.insert(sending_.end(), appended_.begin(), appended_.end());
        appended_.clear();
    }
}

void TcpOutbox::fail(int error) {
    error_.store(error, std::memory_order_relaxed);
    failed_.store(true, std::memory_order_release);
}

bool TcpOutbox::sendWaiting() {
    std::lock_guard lock(sendMutex_);
    if (closed_ || failed()) return false;
    takeAppended();
    while (sendingOffset_ < sending_.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(sending_.size() - sendingOffset_, 1 << 30));
        const int sent = net::sendWithoutWaiting(socket_, sending_.data() + sendingOffset_, chunk);
        if (sent < 0) {
            const int error = net::lastError();
            if (error == net::wsa::WouldBlock) break;
            fail(error);
            return false;
        }
        sendingOffset_ += static_cast<std::size_t>(sent);
        unsent_.fetch_sub(static_cast<std::size_t>(sent), std::memory_order_acq_rel);
    }
    if (sendingOffset_ == sending_.size()) {
        sending_.clear();
        sendingOffset_ = 0;
        return false;
    }
    // Sent bytes at the front are dropped once they are the larger part.
    if (sendingOffset_ > sending_.size() / 2) {
        sending_.erase(sending_.begin(), sending_.begin() + static_cast<std::ptrdiff_t>(sendingOffset_));
        sendingOffset_ = 0;
    }
    return true;
}

void TcpOutbox::close() {
    std::lock_guard lock(sendMutex_);
    if (closed_) return;
    if (!failed()) {
        takeAppended();
        while (sendingOffset_ < sending_.size()) {
            const int sent = net::sendWithoutWaiting(
                socket_, sending_.data() + sendingOffset_,
                static_cast<int>(std::min<std::size_t>(sending_.size() - sendingOffset_, 1 << 30)));
            if (sent <= 0) break;
            sendingOffset_ += static_cast<std::size_t>(sent);
        }
    }
    closed_ = true;
    sending_.clear();
    sendingOffset_ = 0;
    net::shutdownBoth(socket_);
    net::closeSocket(socket_);
}
