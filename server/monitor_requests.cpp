// The frames a server monitor sends. Only a registration is understood: it
// stores the monitor's options, makes it active, answers with the result
// and the full state. Anything else is logged and changes nothing; there is
// no unregistration, a monitor leaves by closing its connection.
#include <cstdint>
#include <limits>

#include "bvl_server_protocol.pb.h"
#include "core/log.h"
#include "core/text.h"
#include "core/udp_packet.h"
#include "monitor/monitor_messages.h"
#include "server/connection.h"
#include "server/race_server.h"

namespace {

// The request of a registration frame whose cursor stands behind the
// request byte; empty when the frame has no body. A body that does not
// parse leaves what the parser read before it failed.
ServerMonitorConnectionRequest readRegistration(const UDPPacket& packet) {
    ServerMonitorConnectionRequest request;
    constexpr uint64_t kLargest = std::numeric_limits<int32_t>::max();
    if (packet.getSize() > kLargest) {
        logError(L"File too big, can't parse safely (%d bytes overflow)",
                 static_cast<int>(packet.getSize() - kLargest));
        return request;
    }
    const int32_t bodySize = static_cast<int32_t>(packet.getSize()) - static_cast<int32_t>(packet.cursor);
    if (bodySize <= 0) {
        logError(L"Invalid payload (%d)", bodySize);
        return request;
    }
    (void)request.ParseFromArray(packet.bytes.data() + packet.cursor, bodySize);
    return request;
}

}  // namespace

void Connection::onServerMonitorRequest(const UDPMessage& frame) {
    UDPPacket packet(frame);
    const uint8_t requestType = packet.read<uint8_t>();
    if (requestType != static_cast<uint8_t>(MonitorRequestType::RegisterForUpdates)) {
        logError(L"Unhandled SMPR (%d)", static_cast<int>(requestType));
        return;
    }

    const ServerMonitorConnectionRequest request = readRegistration(packet);
    state = ConnectionState::Active;
    // The name serves only log lines; it is kept with its control
    // characters replaced so that no line it stands in can be forged.
    monitorDisplayName = monitorNameForLog(utf8ToWide(request.displayname()));
    realtimeUpdateInterval = request.realtimecarupdateinterval();
    sendSelfcontainingLeaderboards = request.sendselfcontainingleaderboards();
    sendExtendedLeaderboards = request.sendextendedleaderboards();
    registerToAllEvents = request.registertoallevents();
    logMessage(L"Received SMPR connection %d for %s", static_cast<int>(connectionId), monitorDisplayName.c_str());

    ServerMonitorHandshakeResult result;
    result.set_success(true);
    result.set_connectionid(connectionId);
    sendServerMonitorMessage(MonitorMessageType::RegistrationResult, result, socket);
    // Sent by the poll after this step's frames: thousands of registrations
    // in one read cost one full state, with the last one's options.
    monitorFullStateDue = true;
}
