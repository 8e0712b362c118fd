/*
 * Grants one requester a car's info from a token bucket kept per car, in a short list that is
 * searched in order and, once it reaches its bound, trimmed of the cars whose buckets have
 * refilled.
 */
#include "server/clients/datagram_limits.h"

#include <algorithm>

bool DatagramLimits::allowCarInfo(uint16_t carId, double now) {
    auto it = std::find_if(carInfos_.begin(), carInfos_.end(),
                           [carId](const CarInfoAllowance& entry) { return entry.carId == carId; });
    if (it == carInfos_.end()) {
        if (carInfos_.size() >= kMaxCarInfoCars) {
            // Forget the cars whose allowance has filled up again: asking
            // for them anew starts where they stand.
            std::erase_if(carInfos_, [now](const CarInfoAllowance& entry) {
                return entry.bucket.tokens + (now - entry.bucket.refilledAt) * kCarInfoPerSecond / 1000.0 >=
                       kCarInfoBurst;
            });
            // Every car listed is still drawn down, so the new car is refused rather than an
            // active car's allowance being forgotten.
            if (carInfos_.size() >= kMaxCarInfoCars) return false;
        }
        carInfos_.push_back({carId, TokenBucket{}});
        it = carInfos_.end() - 1;
    }
    return it->bucket.take(now, kCarInfoBurst, kCarInfoPerSecond);
}
