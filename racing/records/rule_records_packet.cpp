// Binary forms of the rule blocks inside the season sent to clients.
// Placeholder: until the packet layouts are written these forms add no
// bytes and consume none, like a record without a packet form.
#include "racing/records/event_rules.h"
#include "racing/records/rule_records.h"

namespace tqRacing {

void HudRules::writeToPacket(UDPPacket&) const {}
void HudRules::readFromPacket(UDPPacket&) {}

void AssistRules::writeToPacket(UDPPacket&) const {}
void AssistRules::readFromPacket(UDPPacket&) {}

void GraphicsRules::writeToPacket(UDPPacket&) const {}
void GraphicsRules::readFromPacket(UDPPacket&) {}

void RealismRules::writeToPacket(UDPPacket&) const {}
void RealismRules::readFromPacket(UDPPacket&) {}

void GameplayRules::writeToPacket(UDPPacket&) const {}
void GameplayRules::readFromPacket(UDPPacket&) {}

void OnlineRules::writeToPacket(UDPPacket&) const {}
void OnlineRules::readFromPacket(UDPPacket&) {}

void RaceDirectorRules::writeToPacket(UDPPacket&) const {}
void RaceDirectorRules::readFromPacket(UDPPacket&) {}

void EventRules::writeToPacket(UDPPacket&) const {}
void EventRules::readFromPacket(UDPPacket&) {}

}  // namespace tqRacing
