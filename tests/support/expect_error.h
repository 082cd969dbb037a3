// "This call fails with this error": one place for what the tests would otherwise write as
// try { call; ADD_FAILURE(); } catch (const E& e) { checks on e; }.
//
//   testing::expect_error<LauncherError>([&] { run(); }, "the whole text");
//   testing::expect_error<std::system_error>([&] { remove_file(f); }, [](const auto& e) {
//       EXPECT_EQ(e.code(), std::errc::permission_denied);
//   });
//   ASSERT_TRUE(testing::expect_error<...>(...));  // to end the test when nothing was thrown
//
// A call that throws nothing, or an error of other text, is a failure reported at the line of
// the expect_error call; a failed check in a callable carries that line in its trace. An exception
// of another type is not caught: it fails the test as any uncaught exception does.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesk::testing {

// Runs `call`; true when it threw an E, which then goes to `check`: a callable taking the
// `const E&`, or a text that e.what() must equal exactly. `when_not_thrown` is what the failure
// says when the call threw nothing.
template <class E, class Call, class Check>
bool expect_error(Call&& call, Check&& check, std::string_view when_not_thrown = "no failure",
                  std::source_location where = std::source_location::current()) {
    try {
        call();
    } catch (const E& e) {
        if constexpr (std::is_invocable_v<Check, const E&>) {
            const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()),
                                               "the call whose error this is");
            check(e);
        } else {
            const std::string expected(check);
            if (e.what() != expected)
                ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                    << "The error says\n  " << e.what() << "\nnot\n  " << expected;
        }
        return true;
    }
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << when_not_thrown;
    return false;
}

}  // namespace vesk::testing
