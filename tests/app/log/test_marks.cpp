// Fault marks: named after the innermost frame of our own code where the failure was thrown.
// The raising helpers are kept out of line and differ in their texts so an optimising build
// neither inlines them away nor folds two of them into one.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "log_fixture.hpp"

using namespace pelorin;

namespace {

[[gnu::noinline]] void raise_in_alpha(int x) {
  if (x >= 0) throw std::runtime_error("alpha " + std::to_string(x));
}
[[gnu::noinline]] void raise_in_beta(int x) {
  if (x >= 0) throw std::runtime_error("beta raised " + std::to_string(x * 3));
}
[[gnu::noinline]] int parse_in_library(const std::string& s) { return std::stoi(s) + 1; }
// More than the allocator may hand out: it throws bad_alloc itself, before any operator new.
volatile size_t g_huge = SIZE_MAX / sizeof(int64_t);
[[gnu::noinline]] void allocate_too_much() {
  std::allocator<int64_t> a;
  int64_t* p = a.allocate(g_huge);
  a.deallocate(p, g_huge);
}
[[gnu::noinline]] void refuse_here() { throw core::Refusal("That was not readable."); }
[[gnu::noinline]] void raise_in_lambda_owner() {
  auto f = [](int x) {
    if (x > 0) throw std::logic_error("from a lambda");
  };
  f(1);
}

template <class F>
std::string mark_of(F f, const log::Fields& d = {}) {
  try {
    f();
  } catch (...) {
    return log::blew_up("api", std::current_exception(), d);
  }
  return "nothing thrown";
}

class LogMarks : public pelorin::testing::LogDir {};

}  // namespace

TEST_F(LogMarks, DifferentFunctionsGiveDifferentMarksTheSamePlaceTheSameMark) {
  std::string a1 = mark_of([] { raise_in_alpha(1); });
  std::string a2 = mark_of([] { raise_in_alpha(2); });
  std::string b = mark_of([] { raise_in_beta(1); });
  EXPECT_EQ(a1, "runtime_error@test_marks.cpp:raise_in_alpha");
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b, "runtime_error@test_marks.cpp:raise_in_beta");
}

TEST_F(LogMarks, AThrowInsideALibraryNamesOurCallingFunction) {
  EXPECT_EQ(mark_of([] { parse_in_library("not a number"); }), "invalid_argument@test_marks.cpp:parse_in_library");
}

TEST_F(LogMarks, ForeignKindsAreMarkedWhereTheyWereThrown) {
  EXPECT_EQ(mark_of(allocate_too_much), "bad_alloc@test_marks.cpp:allocate_too_much");
  std::string parse = mark_of([] { json::parse("{\"a\": "); });
  EXPECT_EQ(parse.rfind("ParseError@json.cpp:", 0), 0u) << parse;
}

TEST_F(LogMarks, OurOwnKindsGoByTheirKindName) {
  EXPECT_EQ(mark_of(refuse_here), "Refusal@test_marks.cpp:refuse_here");
  EXPECT_EQ(mark_of([] { throw core::FileMissing("/x/y"); }).substr(0, 18), "FileNotFoundError@");
}

TEST_F(LogMarks, ALambdaIsNamedAfterItsEnclosingFunction) {
  EXPECT_EQ(mark_of(raise_in_lambda_owner), "logic_error@test_marks.cpp:raise_in_lambda_owner.<lambda>");
}

TEST_F(LogMarks, AFailureThatWasNeverThrownHasNoFrames) {
  EXPECT_EQ(log::blew_up("api", std::make_exception_ptr(std::runtime_error("made"))), "runtime_error@?:?");
  // Our own kinds still know where they were made.
  std::string m = log::blew_up("api", std::make_exception_ptr(core::Refusal("r")));
  EXPECT_EQ(m.rfind("Refusal@test_marks.cpp:", 0), 0u) << m;
}

TEST_F(LogMarks, AFaultLoggedOnAnotherThreadKeepsItsMark) {
  std::exception_ptr ep;
  std::thread([&] {
    try {
      raise_in_beta(7);
    } catch (...) {
      ep = std::current_exception();
    }
  }).join();
  EXPECT_EQ(log::blew_up("thread", ep), "runtime_error@test_marks.cpp:raise_in_beta");
}

TEST_F(LogMarks, TheRowCarriesMarkStackAndTheCallersFieldsInOrder) {
  std::string mark = mark_of([] { raise_in_alpha(5); }, {{"method", "GET"}, {"path", "/api/x"}, {"query", "k=1"},
                                                          {"mark", "ignored"}});
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].get("lvl")->as_string(), "error");
  EXPECT_EQ(r[0].get("area")->as_string(), "api");
  EXPECT_EQ(r[0].get("msg")->as_string(), "runtime_error: alpha 5");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r[0].get("d")->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mark", "stack", "method", "path", "query"}));
  EXPECT_EQ(r[0].get("d")->get("mark")->as_string(), mark);
  EXPECT_EQ(r[0].get("d")->get("query")->as_string(), "k=<hidden>");
  const std::string& stack = r[0].get("d")->get("stack")->as_string();
  EXPECT_LE(stack.size(), log::MAX_FIELD);
  EXPECT_NE(stack.find("in raise_in_alpha"), std::string::npos) << stack;
  EXPECT_NE(stack.find("test_marks.cpp\", line "), std::string::npos) << stack;
  EXPECT_EQ(stack.substr(stack.size() - 22), "runtime_error: alpha 5") << stack;
}

TEST_F(LogMarks, TheStackKeepsItsLastTwoThousandCharactersScrubbed) {
  std::string msg = std::string(4990, 'z') + " AAAA-BBBB-CCCC";
  try {
    throw std::runtime_error(msg);
  } catch (...) {
    log::blew_up("api", std::current_exception());
  }
  auto r0 = rows()[0];
  const std::string& stack = r0.get("d")->get("stack")->as_string();
  EXPECT_EQ(stack.size(), 2000u - 14 + 5);  // the last 2000, then the key scrubbed
  EXPECT_EQ(stack.substr(stack.size() - 6), " <key>");

  try {
    throw std::runtime_error("");
  } catch (...) {
    log::blew_up("api", std::current_exception());
  }
  auto r = rows()[1];
  EXPECT_EQ(r.get("msg")->as_string(), "runtime_error: ");
  EXPECT_EQ(r.get("d")->get("stack")->as_string().rfind("Traceback (most recent call last):\n", 0), 0u);
}

TEST_F(LogMarks, AnEarlierFailureIsWrittenBeforeTheOneItLedTo) {
  try {
    try {
      raise_in_alpha(1);
    } catch (...) {
      std::throw_with_nested(std::logic_error("wrapped"));
    }
  } catch (...) {
    EXPECT_EQ(log::blew_up("api", std::current_exception()).substr(0, 12), "logic_error@");
  }
  try {
    try {
      raise_in_alpha(2);
    } catch (...) {
      raise_in_beta(2);
    }
  } catch (...) {
    EXPECT_EQ(log::blew_up("api", std::current_exception()), "runtime_error@test_marks.cpp:raise_in_beta");
  }
  auto r = rows();
  const std::string& caused = r[0].get("d")->get("stack")->as_string();
  size_t first = caused.find("runtime_error: alpha 1"), joint = caused.find("direct cause"),
         last = caused.find("logic_error: wrapped");
  EXPECT_TRUE(first < joint && joint < last) << caused;
  const std::string& during = r[1].get("d")->get("stack")->as_string();
  EXPECT_LT(during.find("runtime_error: alpha 2"), during.find("During handling")) << during;
}

TEST(LogMarkParts, OwnCodeIsTheAppFolderOrCorvane) {
  struct Case {
    const char* path;
    bool own;
  };
  const Case cases[] = {{"/work/main/app/store/store.cpp", true},
                        {"C:\\src\\app\\store.py", true},
                        {"/opt/CorVane/lib/x.cpp", true},
                        {"/opt/App/x.cpp", false},
                        {"/usr/include/c++/12/bits/basic_string.h", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(log::_own_frame(c.path), c.own) << c.path;
}

TEST(LogMarkParts, BareFunctionNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"pelorin::store::(anonymous namespace)::merge(std::vector<int, std::allocator<int> > const&)", "merge"},
      {"void pelorin::x::fill<int>(int)", "fill"},
      {"fill<int>", "fill"},
      {"pelorin::A::operator()(int) const", "operator()"},
      {"pelorin::operator<<(std::ostream&, pelorin::A const&)", "operator<<"},
      {"pelorin::A::~A()", "~A"},
      {"pelorin::x::f(int)::{lambda()#1}::operator()() const", "f.<lambda>"},
      {"std::_Function_handler<void (), pelorin::B>::_M_invoke(std::_Any_data const&)", "_M_invoke"},
      {"pelorin::x::g() [clone .cold]", "g"},
      {"main", "main"},
      {"pelorin::log::(anonymous namespace)::write_report[abi:cxx11](std::string const&)", "write_report"},
      {"pelorin::x::f[abi:cxx11](int)::{lambda()#1}::operator()() const", "f.<lambda>"},
      {"", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::_bare_function(c.in), c.out) << c.in;
  EXPECT_EQ(log::_bare_kind("std::out_of_range"), "out_of_range");
  EXPECT_EQ(log::_bare_kind("std::_Nested_exception<std::logic_error>"), "logic_error");
  EXPECT_EQ(log::_bare_kind("pelorin::json::ParseError"), "ParseError");
  EXPECT_EQ(log::_bare_kind("int"), "int");
}

TEST(LogMarkParts, TheMarkFallsBackToTheInnermostFrame) {
  std::vector<log::Frame> foreign{{"/usr/lib/libx.so", 0, "outer"}, {"/usr/include/y.h", 3, "inner"}};
  EXPECT_EQ(log::_mark_of("E", foreign), "E@y.h:inner");
  std::vector<log::Frame> mixed{{"/a/app/one.cpp", 1, "ours"}, {"/usr/include/y.h", 3, "lib"}};
  EXPECT_EQ(log::_mark_of("E", mixed), "E@one.cpp:ours");
  EXPECT_EQ(log::_mark_of("E", {}), "E@?:?");
}
