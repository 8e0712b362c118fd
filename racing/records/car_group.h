// The car groups a server can admit: the names that settings.json may give
// and the codes that the LAN discovery reply and the lobby registration send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tqRacing {

enum class CarGroup : uint8_t {
    GT3 = 0,
    GT4 = 7,
    GT2 = 11,
    TCX = 12,
    GTC = 249,
    FreeForAll = 250,
};

// The names in their fixed order: FreeForAll, GT3, GT4, TCX, GT2, GTC.
std::vector<std::wstring> buildCarGroupNames();

// True when name is one of the names exactly (case and blanks count).
bool isValidCarGroup(const std::wstring& name);

// The code of an exact name; nothing for any other text.
std::optional<CarGroup> findCarGroup(const std::wstring& name);

// Whether a car model is one of the GT4 cars.
bool isGt4Model(int32_t model);
// Whether the server's car group (its settings' name) admits a new car of
// the model; a group the server does not know admits every model.
bool carGroupAdmits(const std::wstring& group, int32_t model);

}  // namespace tqRacing
