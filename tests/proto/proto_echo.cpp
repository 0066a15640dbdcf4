// Test tool: parses one message of a named type from stdin and writes it back
// to stdout, so that script tests can check that the C++ and Python codecs of
// the schemas agree. Every schema is linked in whole, so any type of the
// generated pool can be named.
//
//   proto_echo <full.type.Name> <binary|text|json> <binary|text|json>
//
// Exit status: 0 written, 2 input did not parse (reason on stderr), 1 usage.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace pb = google::protobuf;

bool known_format(std::string_view f)
{
    return f == "binary" || f == "text" || f == "json";
}

bool parse(pb::Message& msg, std::string_view format, const std::string& input, std::string& error)
{
    if (format == "binary") {
        // ParseFromString fails on missing required fields; say which.
        if (msg.ParseFromString(input))
            return true;
        msg.Clear();
        if (msg.ParsePartialFromString(input))
            error = "missing required fields: " + msg.InitializationErrorString();
        else
            error = "invalid wire format";
        return false;
    }
    if (format == "text") {
        // TextFormat::ParseFromString checks required fields as well.
        if (pb::TextFormat::ParseFromString(input, &msg))
            return true;
        error = "invalid text format";
        return false;
    }
    const auto status = pb::util::JsonStringToMessage(input, &msg);
    if (!status.ok()) {
        error = std::string(status.message());
        return false;
    }
    if (!msg.IsInitialized()) {
        error = "missing required fields: " + msg.InitializationErrorString();
        return false;
    }
    return true;
}

bool print(const pb::Message& msg, std::string_view format, std::string& output)
{
    if (format == "binary")
        return msg.SerializeToString(&output);
    if (format == "text")
        return pb::TextFormat::PrintToString(msg, &output);
    return pb::util::MessageToJsonString(msg, &output).ok();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || !known_format(argv[2]) || !known_format(argv[3])) {
        std::cerr << "usage: proto_echo <full.type.Name> <binary|text|json> <binary|text|json>\n";
        return 1;
    }
    const pb::Descriptor* type = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(argv[1]);
    if (type == nullptr) {
        std::cerr << "proto_echo: unknown message type " << argv[1] << "\n";
        return 1;
    }
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
    std::unique_ptr<pb::Message> msg(prototype->New());

    std::ios::sync_with_stdio(false);
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::string error;
    if (!parse(*msg, argv[2], input, error)) {
        std::cerr << "proto_echo: " << type->full_name() << ": " << error << "\n";
        return 2;
    }
    std::string output;
    if (!print(*msg, argv[3], output)) {
        std::cerr << "proto_echo: " << type->full_name() << ": cannot write " << argv[3] << "\n";
        return 1;
    }
    std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
    std::cout.flush();
    return std::cout ? 0 : 1;
}
