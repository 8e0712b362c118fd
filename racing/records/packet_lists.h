// Element counts of the lists inside record packet forms.
//
// A count travels in a field narrower than a list can grow (uint16 for most
// lists), so the writer sends at most as many elements as the field can say
// and exactly as many as it says. A reader takes the count from outside: it
// never accepts more elements than the bytes left behind the cursor could
// hold, so a malformed count can neither allocate nor log without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/log.h"
#include "core/udp_packet.h"

namespace tqRacing {

// Writes the count of a list of size elements as a T and returns how many
// elements the caller must write after it: the size, capped at T's largest
// value.
template <class T>
std::size_t writeListCount(UDPPacket& packet, std::size_t size) {
    constexpr std::size_t kMax = std::numeric_limits<T>::max();
    const std::size_t count = size < kMax ? size : kMax;
    packet.write<T>(static_cast<T>(count));
    return count;
}

// Reads a count written as a T and returns how many elements to read: the
// count, unless elements of at least minElementBytes each could not all lie
// in the bytes left; then as many as could, with one error line naming the
// list. minElementBytes 0 (elements without bytes) trusts the count, which
// is then bounded by T alone.
template <class T>
std::size_t readListCount(UDPPacket& packet, std::size_t minElementBytes, const wchar_t* listName) {
    const std::size_t count = packet.read<T>();
    if (minElementBytes == 0) return count;
    const std::size_t left = packet.cursor < packet.getSize() ? packet.getSize() - packet.cursor : 0;
    const std::size_t fits = left / minElementBytes;
    if (count <= fits) return count;
    logError(L"ERROR: %s count %llu does not fit in the %llu bytes left of the packet, reading %llu",
             listName, static_cast<unsigned long long>(count), static_cast<unsigned long long>(left),
             static_cast<unsigned long long>(fits));
    return fits;
}

// The bytes of a default-constructed record's form: the smallest form of a
// record whose defaults hold no text and empty lists.
template <class R>
std::size_t defaultFormBytes() {
    static const std::size_t bytes = [] {
        UDPPacket packet;
        R().writeToPacket(packet);
        return static_cast<std::size_t>(packet.getSize());
    }();
    return bytes;
}

}  // namespace tqRacing
