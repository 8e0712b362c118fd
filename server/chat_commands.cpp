// Seam: the chat commands. Until they are built, no chat line is a command,
// so every line is relayed as plain chat.
#include "server/race_server.h"

bool RaceServer::handleChatCommand(Connection&, ChatMessage) { return false; }
