/*
 * Maps car group names to codes through one table and decides, by car model number, which models a
 * group name admits. Names match exactly, case included. The admission test also knows "Cup" and
 * "ST", which the table lacks, and admits every model for any name it does not list.
 */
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
    // Linear scan; the first exact match wins.
    for (const NamedGroup& group : kGroups)
        if (name == group.name) return group.code;
    return std::nullopt;
}

bool isValidCarGroup(const std::wstring& name) { return findCarGroup(name).has_value(); }

// Inclusive range: models 50 and 61 are GT4, 62 is not.
bool isGt4Model(int32_t model) { return model >= 50 && model <= 61; }

bool carGroupAdmits(const std::wstring& group, int32_t model) {
    // Model 26, for example, is refused here but admitted by GT2 and Cup; model 50 is refused as
    // GT4.
    if (group == L"GT3") return !isGt4Model(model) && model != 9 && model != 18 && model != 26;
    if (group == L"GT4") return isGt4Model(model);
    if (group == L"GT2") return model == 26 || model == 29 || (model >= 80 && model <= 86);
    if (group == L"Cup") return model == 9 || model == 26;
    if (group == L"ST") return model == 18;
    // FreeForAll, TCX, GTC and unknown names admit every model.
    return true;
}

}  // namespace tqRacing
