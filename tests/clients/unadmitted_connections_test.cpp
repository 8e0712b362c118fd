// The book of the connections that wait for their handshake, without a
// server: at the cap in all the address holding the most gives its oldest,
// on a tie the address whose oldest waits longest, never a connection of
// the current step; connections forgotten from the middle or the front of
// an address's list leave the counts and the order right, through a whole
// list of evictions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tcp_socket.h"
#include "server/clients/connection.h"
#include "server/clients/stranger_limits.h"
#include "tests/support/clients/recording_host.h"

namespace {

// Connections without a socket, kept alive for the book's pointers.
class Book {
public:
    Connection& accept(uint32_t address, double now, const std::string& name) {
        TCPSocket::Accepted none;
        none.ready = true;
        connections_.push_back(std::make_unique<Connection>(none, host_, now, 0));
        names_.push_back(name);
        waiting.add(*connections_.back(), address, now);
        return *connections_.back();
    }
    std::string nameOf(const Connection* connection) const {
        for (size_t i = 0; i < connections_.size(); ++i)
            if (connections_[i].get() == connection) return names_[i];
        return connection ? "?" : "none";
    }

    UnadmittedConnections waiting;

private:
    RecordingHost host_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::string> names_;
};

}  // namespace

TEST(UnadmittedConnections, AtTheCapTheHeaviestAddressGivesItsOldestOnATieTheOneWaitingLongest) {
    Book book;
    constexpr uint32_t kA = 1, kB = 2, kNewcomers = 3;
    std::vector<Connection*> a, b;
    for (int i = 0; i < 10; ++i) a.push_back(&book.accept(kA, 1 + i, "a" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) b.push_back(&book.accept(kB, 11 + i, "b" + std::to_string(i)));
    book.waiting.forget(*a[3]);  // from the middle
    book.waiting.forget(*b[0]);  // the front
    book.waiting.forget(*b[0]);  // again: nothing
    ASSERT_EQ(book.waiting.fromAddress(kA), 9);
    ASSERT_EQ(book.waiting.fromAddress(kB), 9);
    ASSERT_EQ(book.waiting.total(), 18);

    // Newcomers of one step take the places, one each; they are the
    // heaviest address soon, but of the current step, so never evicted.
    const std::vector<std::string> expected = {"a0", "b1", "a1", "b2", "a2", "b3", "a4", "b4", "a5",
                                               "b5", "a6", "b6", "a7", "b7", "a8", "b8", "a9", "b9"};
    std::vector<std::string> evicted;
    for (size_t i = 0; i < expected.size(); ++i) {
        const UnadmittedConnections::Verdict verdict = book.waiting.take(kNewcomers, 512, 18, 100);
        ASSERT_TRUE(verdict.taken) << i;
        evicted.push_back(book.nameOf(verdict.evicted));
        book.accept(kNewcomers, 100, "n" + std::to_string(i));
        EXPECT_EQ(book.waiting.total(), 18) << i;
    }
    EXPECT_EQ(evicted, expected);
    EXPECT_EQ(book.waiting.fromAddress(kA), 0);
    EXPECT_EQ(book.waiting.fromAddress(kB), 0);
    EXPECT_EQ(book.waiting.fromAddress(kNewcomers), 18);
    EXPECT_FALSE(book.waiting.take(kNewcomers, 512, 18, 100).taken) << "only connections of this step are left";
    EXPECT_TRUE(book.waiting.take(kNewcomers, 512, 18, 101).taken) << "a step later they are not";
}
