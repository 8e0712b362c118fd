#include "monitor/protobuf_log.h"

#include <string>

#include <google/protobuf/stubs/logging.h>

#include "core/log.h"
#include "core/text.h"

namespace {

void logProtobufMessage(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
    // The message may quote the offending bytes; the decoder stops at the
    // first invalid sequence, and the log cleans what is left.
    std::wstring text = utf8ToWide(message);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\n')) text.pop_back();
    if (level == google::protobuf::LOGLEVEL_INFO)
        logMessage(L"protobuf: %s", text.c_str());
    else
        logError(L"protobuf: %s", text.c_str());
}

}  // namespace

void routeProtobufMessagesToLog() { google::protobuf::SetLogHandler(&logProtobufMessage); }
