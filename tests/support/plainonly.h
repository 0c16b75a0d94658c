// sanitized_build: whether this test program was built with AddressSanitizer
// or ThreadSanitizer. A long scenario whose code paths the sanitized unit
// tests already run, and which adds under the sanitizers only wall time,
// runs in the plain build alone:
//
//   if (testsupport::sanitized_build()) GTEST_SKIP() << "plain build only: <why>";
//
// Say in the test why the sanitizers add nothing there.
#pragma once

namespace testsupport {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZERVA_TEST_SANITIZED 1
#endif
#endif
#if !defined(ZERVA_TEST_SANITIZED) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define ZERVA_TEST_SANITIZED 1
#endif

constexpr bool sanitized_build() {
#ifdef ZERVA_TEST_SANITIZED
  return true;
#else
  return false;
#endif
}

}  // namespace testsupport
