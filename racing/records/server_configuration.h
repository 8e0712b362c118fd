// The network and lobby set-up of the server, read from
// cfg/configuration.json.
#pragma once

#include <cstdint>
#include <string>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ServerConfiguration : public WritableRaceStructure {
public:
    ServerConfiguration();

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // A copy whose cpSecret reads "********" when set, for the copies of
    // the active configuration that are written for people to look at.
    ServerConfiguration withSecretsMasked() const;

    uint16_t udpPort = 9600;
    uint16_t tcpPort = 9601;
    // Also read from the older key maxClients.
    uint8_t maxConnections = 30;
    bool registerToLobby = true;
    int32_t sleepTime = 0;
    int32_t sleepTimeIdle = 5;
    uint16_t serverDiagnosticsUdpPort = 0;
    std::wstring lobbyPrimaryIP_DO_NOT_PUBLISH = L"127.0.0.1";
    std::wstring lobbySecondaryIP_DO_NOT_PUBLISH = L"127.0.0.1";
    int32_t lobbyPort_DO_NOT_PUBLISH = 909;
    bool useMegaPakets = true;
    uint8_t dirtUpdateFrequencySeconds = 5;
    uint8_t dirtUpdateDeltaThreshold = 5;
    bool printBandwidthStatistics = false;
    bool printSessionTime = false;
    bool printConditions = false;
    std::wstring cpSecret;
    std::wstring publicIP;
    int32_t configVersion = 1;

    // Not in the file.
    uint8_t realtimeUpdateRate = 18;
    bool printNetcodeStatistics = false;
    bool lanDiscoveryEnabled = true;
};

}  // namespace tqRacing
