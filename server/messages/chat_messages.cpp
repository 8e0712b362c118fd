// Chat: a client's chat request becomes a chat line from the sender's
// display name that every client sees, unless the chat commands take it;
// and the controller report that a client sends on request, shown to the
// administrators. Also the display name that chat and other messages show
// for a driver.
//
// Chat text is the client's own; it is only ever a log argument. A line
// holding '%' is dropped: some clients would take it as a format.
#include <string_view>

#include "core/log.h"
#include "server/clients/connection.h"
#include "server/wire/controller_info.h"
#include "server/messages/tcp_messages.h"
#include "server/wire/wire_time.h"

namespace {

constexpr size_t kChatNameLength = 35;
// The longest controller report that administrators get as it is; a longer
// one is replaced by a short notice (the whole text is in the log).
constexpr size_t kMaxControllerText = 250;

// White space of any kind: what a keyboard or an input method may put
// between "/admin" and the password (a tab, a no-break space, the
// ideographic space U+3000 of East Asian input, ...).
bool isAnyWhiteSpace(wchar_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == L' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

// What the log shows of a chat line: an administrator login never shows
// its password. Whatever follows the word "admin", after any white space
// or none, may be the password.
std::wstring chatLogText(const std::wstring& text) {
    if (text.empty() || text[0] != L'/') return text;
    size_t start = 1;
    while (start < text.size() && isAnyWhiteSpace(text[start])) ++start;
    static constexpr std::wstring_view kWord = L"admin";
    if (text.size() - start < kWord.size()) return text;
    for (size_t i = 0; i < kWord.size(); ++i) {
        wchar_t c = text[start + i];
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != kWord[i]) return text;
    }
    for (size_t i = start + kWord.size(); i < text.size(); ++i)
        if (!isAnyWhiteSpace(text[i])) return L"/admin ***";
    return L"/admin";
}

// The first n code units, one less when that would split a surrogate pair.
std::wstring headUnits(const std::wstring& text, size_t n) {
    if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    return text.substr(0, n);
}

}  // namespace

ChatMessage ChatMessage::readFromPacket(UDPPacket& packet, const std::wstring& senderName, uint8_t type) {
    ChatMessage chat;
    chat.senderName = senderName;
    chat.type = type;
    chat.text = packet.readString();
    chat.time = packet.read<int32_t>();
    return chat;
}

ControllerInfo ControllerInfo::readFromPacket(UDPPacket& packet) {
    ControllerInfo info;
    info.carId = packet.read<int32_t>();
    info.controllerName = packet.readString();
    info.assists = packet.read<uint8_t>() != 0;
    info.scope = packet.read<uint8_t>() != 0;
    info.gamepad = packet.read<uint8_t>() != 0;
    info.steering = packet.read<float>();
    info.camera1 = packet.readString();
    info.camera2 = packet.readString();
    info.wear = packet.read<float>();
    info.setup = packet.read<int32_t>();
    info.fuel = packet.read<float>();
    return info;
}

std::wstring RaceServer::getDriverDisplayName(const tqRacing::DriverInfo& driver, size_t maxLength) {
    const std::wstring& first = driver.firstName;
    const std::wstring& last = driver.lastName;
    std::wstring name = driver.secondName.empty() ? first + L" " + last : first + L" " + driver.secondName + L" " + last;
    if (name.size() > maxLength) name = first + L" " + last;
    if (name.size() > maxLength && !first.empty()) name = first.substr(0, 1) + L". " + last;
    if (name.size() > maxLength && !last.empty()) name = last;
    if (name.size() > maxLength && maxLength > 2) name = headUnits(name, maxLength - 3) + L"...";
    for (wchar_t& c : name)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return name;
}

void handleChatRequest(TcpMessage& message) {
    RaceServer& server = message.server;
    const std::wstring name = RaceServer::getDriverDisplayName(message.sender.driverInfo, kChatNameLength);
    const ChatMessage chat = ChatMessage::readFromPacket(message.packet, name, ChatType::Player);
    if (chat.text.find(L'%') != std::wstring::npos) return;
    logMessageChannel(11, L"CHAT %s: %s", name.c_str(), chatLogText(chat.text).c_str());
    if (server.handleChatCommand(message.sender, chat)) return;
    server.sendToAllConnections(chatMessagePacket(chat));
}

void handleControllerInfo(TcpMessage& message) {
    const ControllerInfo info = ControllerInfo::readFromPacket(message.packet);
    if (isMalformedNumber(message, {info.steering, info.wear, info.fuel})) return;
    std::wstring text = L"Ctrl Info carId" + std::to_wstring(info.carId) + L" (" + message.sender.driverInfo.lastName +
                        L"): " + info.controllerName;
    bool complete = false;
    if (info.gamepad) {
        text += L", gpe";
        if (info.assists) text += L", as";
    } else if (info.assists) {
        text += L", as";
    } else if (info.steering == 0.0f && info.scope) {
        text += L", running defaults";
        complete = true;
    }
    if (!complete) {
        if (info.steering > 0.0f) text += L", sc " + std::to_wstring(info.steering);
        if (!info.scope) text += L", no scp";
    }
    logMessage(L"%s with cam %s-%s and wear %f, fuel %f, setup %d", text.c_str(), info.camera1.c_str(),
               info.camera2.c_str(), static_cast<double>(info.wear), static_cast<double>(info.fuel), info.setup);

    ChatMessage chat;
    chat.text = text.size() <= kMaxControllerText ? text
                                                  : L"Received ctrl info, but message is too long. Please check logs";
    for (const auto& connection : message.server.connections) {
        if (!connection->isConnected() || !connection->isAdmin) continue;
        chat.time = wireTime32(connection->serverToClientTime(message.now));
        chatMessagePacket(chat).sendOverTCP(connection->socket);
    }
}
