/*
 * Moves a season's rule blocks, override lists and events between JSON and the client packet. In
 * the packet, a canary opens seven fixed-size rule blocks. The realism, gameplay, online and
 * race-director override lists and then the event list follow, each as a uint16 count and its
 * elements, with canaries between them; readFromPacket reads them in the same order. The JSON form
 * stores hudRules under the key "gameplay", carries eventOnlineReference, and has no race-director
 * block or race-director override list.
 */
#include "racing/records/season_entity.h"

#include "core/udp_packet.h"
#include "racing/records/json_helpers.h"
#include "racing/records/packet_lists.h"

namespace tqRacing {

namespace {

template <class R>
void writeList(UDPPacket& packet, const std::vector<R>& list) {
    // The loop runs to the count writeListCount returns rather than to list.size(), so the number
    // of elements written follows that returned count.
    const std::size_t count = writeListCount<uint16_t>(packet, list.size());
    for (std::size_t i = 0; i < count; ++i) list[i].writeToPacket(packet);
}

template <class R>
void readList(UDPPacket& packet, std::vector<R>& list, const wchar_t* name) {
    const std::size_t count = readListCount<uint16_t>(packet, defaultFormBytes<R>(), name);
    for (std::size_t i = 0; i < count; ++i) {
        // Each element is read into a fresh default-constructed R and appended. readFromPacket
        // therefore adds to whatever the list already holds instead of replacing it.
        R element;
        element.readFromPacket(packet);
        list.push_back(std::move(element));
    }
}

}  // namespace

// Keys are looked up by name, so their order here need not match writeToJson. hudRules is read
// from "gameplay", while GameplayRules comes from "sessionGameplay".
void SeasonEntity::readFromJson(const JsonValue& value) {
    readJsonNested(value, L"gameplay", hudRules);
    readJsonNested(value, L"assists", assistRules);
    readJsonNested(value, L"graphics", graphicsRules);
    readJsonNested(value, L"sessionRealism", realismRules);
    readJsonNested(value, L"sessionGameplay", gameplayRules);
    readJsonNested(value, L"sessionOnline", onlineRules);
    readJsonList(value, L"sessionRealismOverride", realismOverrides);
    readJsonList(value, L"sessionGameplayOverride", gameplayOverrides);
    readJsonList(value, L"sessionOnlineOverride", onlineOverrides);
    readJsonList(value, L"events", events);
    eventOnlineReference = getJsonInt(value, L"eventOnlineReference");
}

void SeasonEntity::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonNested(writer, L"assists", assistRules);
    writeJsonNested(writer, L"sessionRealism", realismRules);
    writeJsonNested(writer, L"sessionGameplay", gameplayRules);
    writeJsonNested(writer, L"gameplay", hudRules);
    writeJsonList(writer, L"events", events);
    writeJsonNested(writer, L"graphics", graphicsRules);
    writeJsonNested(writer, L"sessionOnline", onlineRules);
    writeJsonList(writer, L"sessionRealismOverride", realismOverrides);
    writeJsonList(writer, L"sessionGameplayOverride", gameplayOverrides);
    writeJsonList(writer, L"sessionOnlineOverride", onlineOverrides);
    writeJsonInt(writer, L"eventOnlineReference", eventOnlineReference);
    writer.EndObject();
}

// Nothing separates the seven rule blocks, so their order here must match readFromPacket block for
// block.
void SeasonEntity::writeToPacket(UDPPacket& packet) const {
    packet.writeCanary(1);
    hudRules.writeToPacket(packet);
    assistRules.writeToPacket(packet);
    graphicsRules.writeToPacket(packet);
    realismRules.writeToPacket(packet);
    gameplayRules.writeToPacket(packet);
    onlineRules.writeToPacket(packet);
    raceDirectorRules.writeToPacket(packet);
    packet.writeCanary(1);
    writeList(packet, realismOverrides);
    packet.writeCanary(1);
    writeList(packet, gameplayOverrides);
    packet.writeCanary(1);
    writeList(packet, onlineOverrides);
    packet.writeCanary(1);
    writeList(packet, raceDirectorOverrides);
    packet.writeCanary(1);
    writeList(packet, events);
    packet.writeCanary(1);
}

void SeasonEntity::readFromPacket(UDPPacket& packet) {
    packet.readCanary(L"SeasonEntity::readFromPacket.start", 1);
    hudRules.readFromPacket(packet);
    assistRules.readFromPacket(packet);
    graphicsRules.readFromPacket(packet);
    realismRules.readFromPacket(packet);
    gameplayRules.readFromPacket(packet);
    onlineRules.readFromPacket(packet);
    raceDirectorRules.readFromPacket(packet);
    packet.readCanary(L"SeasonEntity::readFromPacket.post raceDirector", 1);
    readList(packet, realismOverrides, L"SeasonEntity realism override");
    packet.readCanary(L"SeasonEntity::readFromPacket.realism count", 1);
    readList(packet, gameplayOverrides, L"SeasonEntity gameplay override");
    packet.readCanary(L"SeasonEntity::readFromPacket.gameplay count", 1);
    readList(packet, onlineOverrides, L"SeasonEntity online override");
    packet.readCanary(L"SeasonEntity::readFromPacket.onlineRules count", 1);
    readList(packet, raceDirectorOverrides, L"SeasonEntity race-director override");
    packet.readCanary(L"SeasonEntity::readFromPacket.racedirector count", 1);
    readList(packet, events, L"SeasonEntity event");
    packet.readCanary(L"SeasonEntity::readFromPacket.event count", 1);
    packet.readCanary(L"SeasonEntity::readFromPacket.post events", 1);
}

}  // namespace tqRacing
