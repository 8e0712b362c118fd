/*
 * Reads a field of any generated message by name through protobuf reflection and renders it as
 * text: monitorField finds the descriptor, shows a singular field without presence as "-" and
 * joins a repeated field's elements with commas, while element turns one value into text by the
 * field's C++ type.
 */
#include "tests/support/monitor/message_fields.h"

#include <cstdio>
#include <stdexcept>

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string number(double value) {
    char text[64];
    // %.9g gives up to nine significant digits: 0.1f prints as 0.100000001 and 2.5 as 2.5.
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string element(const Message& message, const FieldDescriptor* field, int index) {
    const Reflection* r = message.GetReflection();
    // index is read only for a repeated field; a singular field ignores it, so callers pass 0.
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return std::to_string(repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
        case FieldDescriptor::CPPTYPE_BOOL:
            return (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true"
                                                                                                      : "false";
        case FieldDescriptor::CPPTYPE_FLOAT:
            return number(repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field));
        case FieldDescriptor::CPPTYPE_DOUBLE:
            return number(repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
        case FieldDescriptor::CPPTYPE_ENUM:
            return std::to_string(repeated ? r->GetRepeatedEnumValue(message, field, index)
                                           : r->GetEnumValue(message, field));
        case FieldDescriptor::CPPTYPE_STRING:
            return repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
        case FieldDescriptor::CPPTYPE_MESSAGE:
            // A nested message prints as this fixed marker, not as its contents.
            return "{message}";
        default:
            throw std::logic_error("field type not used by the monitor schema");
    }
}

}  // namespace

std::string monitorField(const Message& message, const std::string& name) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    // An unknown name throws rather than reading as "-", so a misspelt name is told apart from an
    // absent field.
    if (field == nullptr) throw std::invalid_argument("no field " + name);
    const Reflection* r = message.GetReflection();
    if (!field->is_repeated()) return r->HasField(message, field) ? element(message, field, 0) : "-";
    std::string joined;
    for (int i = 0; i < r->FieldSize(message, field); ++i) {
        if (i > 0) joined += ",";
        joined += element(message, field, i);
    }
    return joined;
}
