#include <gtest/gtest.h>

#include "error/error.hpp"

namespace tollmark {
namespace {

// What a client and a log reader see of each kind the program raises.
TEST(ErrorKinds, StatusCodeAndDisplayOfEveryKind) {
    struct Case {
        Error error;
        int status;
        const char* code;
        const char* display;
    };
    const Case cases[] = {
        {Error::text(Error::Kind::InvalidRequest, "x"), 400, "INVALID_REQUEST", "Invalid request: x"},
        {Error::upstream("x"), 502, "UPSTREAM_ERROR", "Upstream error: x"},
        {Error::config(ConfigError::validation("bad")), 500, "CONFIG_ERROR",
         "Configuration error: Invalid configuration: bad"},
        {Error::io(IoError::from_errno(EADDRINUSE)), 500, "IO_ERROR",
         "IO error: Address already in use (os error 98)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.status(), c.status) << c.code;
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

TEST(ErrorKinds, DebugFormsAsPrintedAtStartUp) {
    EXPECT_EQ(
        Error::config(ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
        R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(Error::io(IoError::from_errno(EADDRINUSE)).debug(),
              R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))");
    EXPECT_EQ(
        ConfigError::not_found(
            R"(Configuration file not found: "tollmark.yaml". Create one from config/default.yaml)")
            .debug(),
        R"(NotFound("Configuration file not found: \"tollmark.yaml\". Create one from config/default.yaml"))");
    EXPECT_EQ(ConfigError::file_read(IoError::from_errno(EISDIR)).debug(),
              R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
    EXPECT_EQ(Error::upstream("a \"b\"").debug(), R"(Upstream("a \"b\""))");
}

TEST(ErrorKinds, ConfigErrorDisplays) {
    EXPECT_EQ(ConfigError::parse("bad at line 1").display(), "Failed to parse configuration: bad at line 1");
    EXPECT_EQ(ConfigError::not_found("x").display(), "Configuration file not found: x");
    EXPECT_EQ(ConfigError::file_read(IoError::from_errno(EACCES)).display(),
              "Failed to read configuration file: Permission denied (os error 13)");
}

TEST(ErrorBody, CompactSortedAndEscaped) {
    auto e = Error::upstream("Failed to call upstream: \"quoted\" \\ back\nline\x01");
    EXPECT_EQ(
        e.body_json(),
        R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: \"quoted\" \\ back\nline\u0001"}})");
    EXPECT_EQ(Error::text(Error::Kind::InvalidRequest, "t").body_json(),
              R"({"error":{"code":"INVALID_REQUEST","message":"Invalid request: t"}})");
}

TEST(MessagesErrorBody, TypeOfEachStatusAndTheShape) {
    struct Case {
        int status;
        std::string_view type;
    };
    for (const Case& c : {
             Case{400, "invalid_request_error"},
             Case{401, "authentication_error"},
             Case{402, "billing_error"},
             Case{403, "permission_error"},
             Case{404, "not_found_error"},
             Case{405, "invalid_request_error"},
             Case{413, "request_too_large"},
             Case{415, "invalid_request_error"},
             Case{422, "invalid_request_error"},
             Case{429, "rate_limit_error"},
             Case{500, "api_error"},
             Case{502, "api_error"},
             Case{503, "api_error"},
             Case{504, "timeout_error"},
             Case{529, "overloaded_error"},
             Case{599, "api_error"},
             Case{200, "api_error"},
         }) {
        EXPECT_EQ(messages_error_type(c.status), c.type) << c.status;
    }
    EXPECT_EQ(messages_error_body("not_found_error", "model \"x\"\n"),
              R"({"type":"error","error":{"type":"not_found_error","message":"model \"x\"\n"}})");
    EXPECT_EQ(
        Error::upstream("Failed to call upstream").messages_body_json(),
        R"({"type":"error","error":{"type":"api_error","message":"Upstream error: Failed to call upstream"}})");
    EXPECT_EQ(Error::text(Error::Kind::InvalidRequest, "t").messages_body_json(),
              R"({"type":"error","error":{"type":"invalid_request_error","message":"Invalid request: t"}})");
}

TEST(ErrorChain, ArrowsBetweenCauses) {
    HttpError none{.message = "outer"};
    EXPECT_EQ(error_chain(none), "outer");
    HttpError two{.message = "outer", .causes = {"middle", "inner"}};
    EXPECT_EQ(error_chain(two), "outer \u2192 middle \u2192 inner");
}

TEST(DebugQuote, EscapesLikeADebugString) {
    EXPECT_EQ(debug_quote("tollmark.yaml"), R"("tollmark.yaml")");
    EXPECT_EQ(debug_quote("a\"b\\c\n\t\x1b"), R"("a\"b\\c\n\t\u{1b}")");
    EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // Invisible characters that could hide or reorder text on a terminal are written as escapes.
    EXPECT_EQ(debug_quote("a\xc2\x85"
                          "b\xe2\x80\xae"
                          "c\xef\xbb\xbf"
                          "d\xc2\xad"),
              R"("a\u{85}b\u{202e}c\u{feff}d\u{ad}")");
    EXPECT_EQ(debug_quote("\xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80"),
              "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\"");
}

}  // namespace
}  // namespace tollmark
