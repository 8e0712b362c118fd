/*
 * Loads and saves the server's network and lobby set-up. readFromJson reads each known key into
 * its member and leaves the member as it was when the key is absent; the exceptions are cpSecret
 * and publicIP, which are assigned without a presence check. writeToJson always writes the ports,
 * the connection count, the lobby flag and configVersion. Most other fields are written only when
 * they differ from a freshly built default. withSecretsMasked returns a display copy.
 */
#include "racing/records/server_configuration.h"

#include "core/log.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// A flag that only a non-zero integer sets and only zero clears.
void readNonZeroFlag(const JsonValue& value, const wchar_t* key, bool& member) {
    // Seeding v with the current value means that when the read fails, member keeps its value. For
    // example, 2 sets the flag, 0 clears it, and a missing key changes nothing.
    int32_t v = member ? 1 : 0;
    if (tryReadJsonInt32(value, key, v)) member = v != 0;
}

}  // namespace

ServerConfiguration::ServerConfiguration() : WritableRaceStructure(L"ServerConfig/") {}

void ServerConfiguration::readFromJson(const JsonValue& value) {
    tryReadJsonInt(value, L"udpPort", udpPort);
    tryReadJsonInt(value, L"tcpPort", tcpPort);

    // Keeping the old value means the deprecation line appears only when maxClients actually
    // changes the count. maxConnections is read afterwards, so when both keys are present
    // maxConnections wins.
    const uint8_t before = maxConnections;
    if (tryReadJsonInt(value, L"maxClients", maxConnections) && maxConnections != before)
        logMessage(L"Read maxClients=%d, the value is deprecated. Please move to maxConnections in the future",
                   static_cast<int>(maxConnections));
    tryReadJsonInt(value, L"maxConnections", maxConnections);

    // Only exactly 1 turns the lobby on. Any other integer, such as 2, turns it off and is noted
    // as replaced by 0.
    int32_t lobby = registerToLobby ? 1 : 0;
    if (tryReadJsonInt32(value, L"registerToLobby", lobby)) {
        registerToLobby = lobby == 1;
        if (lobby != 0 && lobby != 1)
            noteJsonReplaced(value, L"registerToLobby", std::to_wstring(lobby), L"0", L"0 or 1 (only 1 turns it on)");
    }
    tryReadJsonInt(value, L"sleepTime", sleepTime);
    tryReadJsonInt(value, L"sleepTimeIdle", sleepTimeIdle);
    tryReadJsonInt(value, L"serverDiagnosticsUdpPort", serverDiagnosticsUdpPort);
    // The lobby addresses are read only when their key exists, so the built-in addresses survive a
    // file that omits them.
    if (findJsonMember(value, L"lobbyPrimaryIP_DO_NOT_PUBLISH"))
        lobbyPrimaryIP_DO_NOT_PUBLISH = getJsonString(value, L"lobbyPrimaryIP_DO_NOT_PUBLISH", true);
    if (findJsonMember(value, L"lobbySecondaryIP_DO_NOT_PUBLISH"))
        lobbySecondaryIP_DO_NOT_PUBLISH = getJsonString(value, L"lobbySecondaryIP_DO_NOT_PUBLISH", true);
    tryReadJsonInt(value, L"lobbyPort_DO_NOT_PUBLISH", lobbyPort_DO_NOT_PUBLISH);
    readNonZeroFlag(value, L"useMegaPakets", useMegaPakets);
    tryReadJsonInt(value, L"dirtUpdateFrequencySeconds", dirtUpdateFrequencySeconds);
    tryReadJsonInt(value, L"dirtUpdateDeltaThreshold", dirtUpdateDeltaThreshold);
    readNonZeroFlag(value, L"printBandwidthStatistics", printBandwidthStatistics);
    readNonZeroFlag(value, L"printSessionTime", printSessionTime);
    readNonZeroFlag(value, L"printConditions", printConditions);
    // Unlike the members above, these two are assigned without first checking that their key is
    // present.
    cpSecret = getJsonString(value, L"cpSecret", false);
    publicIP = getJsonString(value, L"publicIP", false);
    tryReadJsonInt(value, L"configVersion", configVersion);
}

void ServerConfiguration::writeToJson(JsonWriter& writer) const {
    // A default-constructed record supplies the comparison values, so a field equal to its default
    // is left out. For example, a sleepTimeIdle of 5 is omitted and 10 is written.
    const ServerConfiguration defaults;
    writer.StartObject();
    writeJsonUint(writer, L"udpPort", udpPort);
    writeJsonUint(writer, L"tcpPort", tcpPort);
    writeJsonUint(writer, L"maxConnections", maxConnections);
    writeJsonUint(writer, L"registerToLobby", registerToLobby);
    if (sleepTime != defaults.sleepTime) writeJsonInt(writer, L"sleepTime", sleepTime);
    if (sleepTimeIdle != defaults.sleepTimeIdle) writeJsonInt(writer, L"sleepTimeIdle", sleepTimeIdle);
    if (lobbyPrimaryIP_DO_NOT_PUBLISH != defaults.lobbyPrimaryIP_DO_NOT_PUBLISH)
        writeJsonString(writer, L"lobbyPrimaryIP_DO_NOT_PUBLISH", lobbyPrimaryIP_DO_NOT_PUBLISH);
    if (lobbySecondaryIP_DO_NOT_PUBLISH != defaults.lobbySecondaryIP_DO_NOT_PUBLISH)
        writeJsonString(writer, L"lobbySecondaryIP_DO_NOT_PUBLISH", lobbySecondaryIP_DO_NOT_PUBLISH);
    if (lobbyPort_DO_NOT_PUBLISH != defaults.lobbyPort_DO_NOT_PUBLISH)
        writeJsonInt(writer, L"lobbyPort_DO_NOT_PUBLISH", lobbyPort_DO_NOT_PUBLISH);
    if (publicIP != defaults.publicIP) writeJsonString(writer, L"publicIP", publicIP);
    if (serverDiagnosticsUdpPort != defaults.serverDiagnosticsUdpPort)
        writeJsonUint(writer, L"serverDiagnosticsUdpPort", serverDiagnosticsUdpPort);
    if (useMegaPakets != defaults.useMegaPakets) writeJsonInt(writer, L"useMegaPakets", useMegaPakets);
    if (dirtUpdateFrequencySeconds != defaults.dirtUpdateFrequencySeconds)
        writeJsonUint(writer, L"dirtUpdateFrequencySeconds", dirtUpdateFrequencySeconds);
    if (dirtUpdateDeltaThreshold != defaults.dirtUpdateDeltaThreshold)
        writeJsonUint(writer, L"dirtUpdateDeltaThreshold", dirtUpdateDeltaThreshold);
    if (printBandwidthStatistics != defaults.printBandwidthStatistics)
        writeJsonInt(writer, L"printBandwidthStatistics", printBandwidthStatistics);
    if (printSessionTime != defaults.printSessionTime) writeJsonInt(writer, L"printSessionTime", printSessionTime);
    if (printConditions != defaults.printConditions) writeJsonInt(writer, L"printConditions", printConditions);
    // cpSecret is tested for emptiness rather than against the defaults, so an unset secret never
    // appears in the file.
    if (!cpSecret.empty()) writeJsonString(writer, L"cpSecret", cpSecret);
    writeJsonInt(writer, L"configVersion", configVersion);
    writer.EndObject();
}

ServerConfiguration ServerConfiguration::withSecretsMasked() const {
    ServerConfiguration copy = *this;
    // An empty secret stays empty, so the masked copy still shows whether one is set.
    if (!copy.cpSecret.empty()) copy.cpSecret = L"********";
    return copy;
}

}  // namespace tqRacing
