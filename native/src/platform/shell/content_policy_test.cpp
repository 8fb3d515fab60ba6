/*
 * Checks that hashes land in the right directive, that a directive is created when there is none,
 * and that a policy without hashes keeps its text.
 */
#include "platform/shell/content_policy.h"

#include <gtest/gtest.h>

namespace framewell::platform::shell {
namespace {

TEST(PolicyWithHashes, AddsEachHashToItsDirective) {
  // The third hash has an empty source and must leave no trace, not even an extra space.
  const CspHash hashes[] = {{CspHashKind::script, "'sha256-a'"},
                            {CspHashKind::style, "'sha256-b'"},
                            {CspHashKind::script, ""}};
  struct Case {
    const char* policy;
    const char* expected;
  };
  // The last case has a double space and a trailing ";": both vanish, and the missing style-src
  // goes to the end.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'sha256-b'"},
      {"default-src 'self'", "default-src 'self'; script-src 'sha256-a'; style-src 'sha256-b'"},
      {"script-src 'self';  worker-src blob:;",
       "script-src 'self' 'sha256-a'; worker-src blob:; "
       "style-src 'sha256-b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(policy_with_hashes(c.policy, hashes), c.expected);
  }
}

TEST(PolicyWithHashes, LeavesThePolicyAloneWithoutHashes) {
  EXPECT_EQ(policy_with_hashes("default-src 'self'; base-uri 'self'", {}),
            "default-src 'self'; base-uri 'self'");
}

}  // namespace
}  // namespace framewell::platform::shell
