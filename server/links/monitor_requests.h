// The frames a server monitor sends after its handshake (monitor_requests.cpp).
#pragma once

class Connection;
class ConnectionHost;
struct UDPMessage;

// One frame of the monitor connection: a registration stores its options,
// makes it active and answers; anything else is logged.
void handleServerMonitorRequest(ConnectionHost& host, Connection& connection, const UDPMessage& frame);
