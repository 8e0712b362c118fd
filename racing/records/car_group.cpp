#include "racing/records/car_group.h"

#include <iterator>

namespace tqRacing {

namespace {

struct NamedGroup {
    const wchar_t* name;
    CarGroup code;
};

// In the order the names are listed and tested.
constexpr NamedGroup kGroups[] = {
    {L"FreeForAll", CarGroup::FreeForAll}, {L"GT3", CarGroup::GT3}, {L"GT4", CarGroup::GT4},
    {L"TCX", CarGroup::TCX},               {L"GT2", CarGroup::GT2}, {L"GTC", CarGroup::GTC},
};

}  // namespace

std::vector<std::wstring> buildCarGroupNames() {
    std::vector<std::wstring> names;
    names.reserve(std::size(kGroups));
    for (const NamedGroup& group : kGroups) names.emplace_back(group.name);
    return names;
}

std::optional<CarGroup> findCarGroup(const std::wstring& name) {
    for (const NamedGroup& group : kGroups)
        if (name == group.name) return group.code;
    return std::nullopt;
}

bool isValidCarGroup(const std::wstring& name) { return findCarGroup(name).has_value(); }

}  // namespace tqRacing
