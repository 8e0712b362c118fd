// The frames a server monitor sends. Only a registration is understood: it
// stores the monitor's options, makes it active, answers with the result
// and the full state. Anything else is logged and changes nothing; there is
// no unregistration, a monitor leaves by closing its connection.
#include <cstdint>
#include <limits>

#include "bvl_server_protocol.pb.h"
#include "core/invariant.h"
#include "core/log.h"
#include "core/text.h"
#include "core/udp_packet.h"
#include "monitor/monitor_messages.h"
#include "server/clients/connection.h"
#include "server/clients/connection_host.h"
#include "server/links/monitor_requests.h"

namespace {

constexpr wchar_t kTooBig[] = L"File too big, can't parse safely (%d bytes overflow)";
constexpr wchar_t kInvalidPayload[] = L"Invalid payload (%d)";
constexpr wchar_t kUnhandled[] = L"Unhandled SMPR (%d)";
constexpr wchar_t kRegistered[] = L"Received SMPR connection %d for %s";

// A monitor can send thousands of frames in one write; their lines pass the
// limiter of the peers' per-request lines (a few a second, then summed up).
bool admitLine(ConnectionHost& host, const wchar_t* kind) { return host.admitRequestLine(kind); }

// The request of a registration frame whose cursor stands behind the
// request byte; empty when the frame has no body. A body that does not
// parse leaves what the parser read before it failed.
ServerMonitorConnectionRequest readRegistration(ConnectionHost& server, const UDPPacket& packet) {
    ServerMonitorConnectionRequest request;
    constexpr uint64_t kLargest = std::numeric_limits<int32_t>::max();
    if (packet.getSize() > kLargest) {
        if (admitLine(server, kTooBig)) logError(kTooBig, static_cast<int>(packet.getSize() - kLargest));
        return request;
    }
    const int32_t bodySize = static_cast<int32_t>(packet.getSize()) - static_cast<int32_t>(packet.cursor);
    if (bodySize <= 0) {
        if (admitLine(server, kInvalidPayload)) logError(kInvalidPayload, bodySize);
        return request;
    }
    (void)request.ParseFromArray(packet.bytes.data() + packet.cursor, bodySize);
    return request;
}

}  // namespace

void handleServerMonitorRequest(ConnectionHost& host, Connection& connection, const UDPMessage& frame) {
    UDPPacket packet(frame);
    const uint8_t requestType = packet.read<uint8_t>();
    if (requestType != static_cast<uint8_t>(MonitorRequestType::RegisterForUpdates)) {
        if (admitLine(host, kUnhandled)) logError(kUnhandled, static_cast<int>(requestType));
        return;
    }

    const ServerMonitorConnectionRequest request = readRegistration(host, packet);
    connection.onMonitorRegistered();
    MonitorOptions& monitor = connection.monitor;
    // The name serves only log lines; it is kept with its control
    // characters replaced so that no line it stands in can be forged.
    monitor.monitorDisplayName = monitorNameForLog(utf8ToWide(request.displayname()));
    const int32_t previousInterval = monitor.realtimeUpdateInterval;
    monitor.realtimeUpdateInterval = request.realtimecarupdateinterval();
    // A monitor that already has a schedule and asks for another interval
    // gets its next update one new interval from now, not at the end of
    // the old interval (which may be far away).
    if (monitor.nextRealtimeUpdate >= 0 && monitor.realtimeUpdateInterval != previousInterval)
        monitor.nextRealtimeUpdate = host.serverClock() + monitor.realtimeSpacing();
    monitor.sendSelfcontainingLeaderboards = request.sendselfcontainingleaderboards();
    monitor.sendExtendedLeaderboards = request.sendextendedleaderboards();
    monitor.registerToAllEvents = request.registertoallevents();
    if (admitLine(host, kRegistered))
        logMessage(kRegistered, static_cast<int>(connection.connectionId), monitor.monitorDisplayName.c_str());

    ServerMonitorHandshakeResult result;
    result.set_success(true);
    result.set_connectionid(connection.connectionId);
    sendServerMonitorMessage(MonitorMessageType::RegistrationResult, result, connection.socket);
    // Sent by the poll after this step's frames: thousands of registrations
    // in one read cost one full state, with the last one's options.
    monitor.monitorFullStateDue = true;
}
