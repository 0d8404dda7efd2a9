// The request envelope as a client sees it: which bodies and keys are refused, what each
// refusal leaves behind, and what is stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "clients/store/sqlite/sqlite_db.hpp"
#include "routes/envelope.hpp"
#include "service_fixture.hpp"

namespace npc::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The body is taken by value, so the caller's copy keeps the member. A row that lacks one field is
// built this way, and everything else stays as the default request has it.
Json without(Json body, const std::string& name) {
  body.erase(name);
  return body;
}

// Assigns through operator[], which replaces a member that is there and adds one that is not, so
// the same helper serves "speaker" and the unlisted "mood". A nested object is replaced whole:
// giving "metadata" only interpreter_llm_source leaves it without response_llm_source.
Json with(Json body, const std::string& name, Json value) {
  body[name] = std::move(value);
  return body;
}

struct EnvelopeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Has to address player p and NPC n, because the test looks for the directory and the memories
  // under the fixed key p_n.
  std::string target;
  std::string body;
  int status;
  // Tells apart two kinds of refusal: a malformed envelope answers 500 with no directory made,
  // while an unsupported LLM source answers 500 after the directory exists.
  bool dir_exists;      // vector_stores/<key> exists afterwards
  std::string printed;  // standard output must contain this ("" means nothing at all)
  std::size_t stored;   // memories in the pair afterwards
  std::string logged;   // standard error must contain this ("" means no check)
};

class EnvelopeCases : public ServiceFixture, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeCases, RefuseOrProceedAsTheRequestDeserves) {
  const EnvelopeCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Sends the text exactly as given, which lets a row carry a body that does not parse; the other
  // rows pass the dump of a JSON value.
  TestReply reply = post_text(c.target, c.body);
  // Both captures end before the first check, so that a failed check prints its message to the
  // real output and not into the captured text.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(reply.status, c.status) << reply.body;
  const std::string key = "p_n";
  EXPECT_EQ(std::filesystem::exists(pair_dir(key)), c.dir_exists);
  // The empty case needs its own branch, since every string contains the empty one and HasSubstr
  // would accept any output.
  if (c.printed.empty())
    EXPECT_EQ(out, "");
  else
    EXPECT_THAT(out, HasSubstr(c.printed));
  if (!c.logged.empty()) {
    EXPECT_THAT(err, HasSubstr(c.logged));
  }
  EXPECT_EQ(stored(key), c.stored);
  // A refusal is never the message of the failure itself.
  if (c.status == 500) {
    // Compares the whole object, so a further member that carried the reason would fail the test
    // too.
    EXPECT_EQ(reply.json(), Json({{"error", "Internal Server Error"}}));
    // The reason the log line gives goes out in a header, for a client to act on.
    if (!c.logged.empty()) {
      EXPECT_THAT(reply.headers["x-error-reason"], HasSubstr(c.logged));
    }
  }
}

// The table below is built when no fixture object exists, so these three reach the default bodies
// through the fixture's static functions.
Json save_req() { return ServiceFixture::save_body(); }
Json prompt_req() { return ServiceFixture::prompt_body(); }
Json chat_req() { return ServiceFixture::chat_body(); }

// The first eight rows are refused for the shape of the envelope, before the pair's directory is
// made. A save needs response_llm_source to be present but takes any value, so "gpt" and 12 still
// store one memory, whereas prompt and chat refuse a source they do not support, and the match is
// case-sensitive. With both sources unknown the interpreter is the one named. The prompt_save rows
// all answer 200 and differ in what is stored: the text "false" counts as true and stores 1, while
// 0, null and "" store 0.
INSTANTIATE_TEST_SUITE_P(
    Bodies, EnvelopeCases,
    ::testing::Values(
        EnvelopeCase{"not_json", "/save/p/n", "this is not json", 500, false, "", 0, "not valid JSON"},
        EnvelopeCase{"json_array", "/prompt/p/n", "[1, 2]", 500, false, "", 0, "must be a JSON object"},
        EnvelopeCase{"nested_too_deep", "/save/p/n", std::string(100000, '[') + std::string(100000, ']'), 500, false,
                     "", 0, "nests deeper"},
        EnvelopeCase{"chat_without_responder", "/chat/p/n", without(chat_req(), "responder").dump(), 500, false, "", 0,
                     "responder"},
        EnvelopeCase{"save_without_metadata", "/save/p/n", without(save_req(), "metadata").dump(), 500, false, "", 0,
                     "metadata"},
        EnvelopeCase{"save_without_response_source", "/save/p/n",
                     with(save_req(), "metadata", Json{{"interpreter_llm_source", "openai"}}).dump(), 500, false, "", 0,
                     "response_llm_source"},
        EnvelopeCase{"metadata_not_object", "/save/p/n", with(save_req(), "metadata", "openai").dump(), 500, false,
                     "", 0, "metadata"},
        EnvelopeCase{"speaker_not_text", "/save/p/n", with(save_req(), "speaker", 7).dump(), 500, false, "", 0,
                     "speaker"},
        EnvelopeCase{"save_ignores_unknown_sources", "/save/p/n",
                     with(save_req(), "metadata", ServiceFixture::sources("gpt", 12)).dump(), 200, true,
                     "Received message for metadata extraction: I found a rusty key.", 1, ""},
        EnvelopeCase{"prompt_save_string_false_is_true", "/prompt/p/n", with(prompt_req(), "save", "false").dump(), 200,
                     true, "Received message for metadata extraction", 1, ""},
        EnvelopeCase{"prompt_save_zero", "/prompt/p/n", with(prompt_req(), "save", 0).dump(), 200, true,
                     "Received message for metadata extraction", 0, ""},
        EnvelopeCase{"prompt_save_null", "/prompt/p/n", with(prompt_req(), "save", nullptr).dump(), 200, true,
                     "Received message for metadata extraction", 0, ""},
        EnvelopeCase{"prompt_save_empty_text", "/prompt/p/n", with(prompt_req(), "save", "").dump(), 200, true,
                     "Received message for metadata extraction", 0, ""},
        EnvelopeCase{"interpreter_with_capital", "/prompt/p/n",
                     with(prompt_req(), "metadata", ServiceFixture::sources("Mistral", "openai")).dump(), 500, true, "",
                     0, "Unsupported LLM source: Mistral"},
        EnvelopeCase{"both_unknown_names_interpreter", "/prompt/p/n",
                     with(prompt_req(), "metadata", ServiceFixture::sources("gpt", "claude")).dump(), 500, true, "", 0,
                     "Unsupported LLM source: gpt"},
        EnvelopeCase{"response_unknown", "/chat/p/n",
                     with(chat_req(), "metadata", ServiceFixture::sources("llama", "gpt")).dump(), 500, true,
                     "Received message: Where is the old mill?", 0, "Unsupported LLM source: gpt"},
        EnvelopeCase{"source_not_text", "/prompt/p/n",
                     with(prompt_req(), "metadata", ServiceFixture::sources(Json::array({1}), "openai")).dump(), 500,
                     true, "", 0, "Unsupported LLM source: [1]"},
        EnvelopeCase{"unlisted_members_ignored", "/save/p/n", with(save_req(), "mood", "grim").dump(), 200, true,
                     "Received message for metadata extraction", 1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class PairKeys : public ServiceFixture {};

TEST_F(PairKeys, EncodedSlashOrNulOrATooLongKeyIsRefusedBeforeAnythingIsCreated) {
  const std::string too_long = "/save/" + std::string(254, 'p') + "/n";  // a key of 256 bytes
  // Decoded, the first three players hold a slash, a NUL and the byte 0xFF, which is never valid
  // in UTF-8. c_str() gives the braced list a single element type, and too_long outlives the loop.
  for (const std::string target : {"/save/a%2F..%2F..%2Fx/n", "/save/a%00b/n", "/save/a%FF/n", too_long.c_str()}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(post(target, save_body()).status, 500);
  }
  // The targets make different keys, so the root as a whole is checked for being empty. The next
  // two checks add that no store was opened and no request reached the fake server.
  EXPECT_TRUE(std::filesystem::is_empty("vector_stores"));
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);
  EXPECT_TRUE(fake_->requests().empty());
}

// A key Windows cannot give a directory is refused there as a slash is, before anything is made;
// Linux, which can name a directory so, keeps taking it.
TEST_F(PairKeys, NamesWindowsCannotGiveADirectoryAreRefusedOnWindowsOnly) {
  // The keys come out as "a:b_n", "nul.x_n", "p_brom." and "a\b_n": a colon, a device name with an
  // extension, a trailing dot and a backslash.
  for (const std::string target : {"/save/a%3Ab/n", "/save/nul.x/n", "/save/p/brom.", "/save/a%5Cb/n"}) {
    SCOPED_TRACE(target);
#ifdef _WIN32
    EXPECT_EQ(post(target, save_body()).status, 500);
#else
    EXPECT_EQ(post(target, save_body()).status, 200);
#endif
  }
#ifdef _WIN32
  EXPECT_TRUE(std::filesystem::is_empty("vector_stores"));
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 0u);
#endif
}

TEST_F(PairKeys, AKeyOfTheLongestFileNameIsStored) {
  // With the 256-byte key refused above, this fixes the limit from both sides: 255 bytes pass, one
  // more does not.
  const std::string player(253, 'p');  // player + "_n" is 255 bytes
  ASSERT_EQ(post("/save/" + player + "/n", save_body()).status, 200);
  EXPECT_EQ(stored(player + "_n"), 1u);
}

// Player and NPC are joined with "_", so "a_b" with "c" and "a" with "b_c" both give the key
// a_b_c.
TEST_F(PairKeys, PairsWhoseJoinedKeysAgreeShareOneStoreAndAreWarnedOfItOnce) {
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(post("/save/a_b/c", save_body("the bridge is out")).status, 200);
  ASSERT_EQ(post("/save/a_b/c", save_body("the bridge is still out")).status, 200);
  // Captured apart from the later saves to show that one pair coming back to its own store causes
  // no warning.
  const std::string first_pair_only = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(post("/save/a/b_c", save_body("the ferry still runs")).status, 200);
  ASSERT_EQ(post("/save/a/b_c", save_body("the ferry runs at dawn")).status, 200);
  // Goes back to the first pair after the warning, so that the check for a single warning also
  // covers a return to the shared store.
  ASSERT_EQ(post("/save/a_b/c", save_body("the bridge is mended")).status, 200);
  const std::string both = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(first_pair_only, Not(HasSubstr("is shared")));
  const std::string warning = R"(pair key "a_b_c" is shared: player "a" and NPC "b_c" now use the store of )"
                              R"(player "a_b" and NPC "c")";
  EXPECT_THAT(both, HasSubstr(warning));
  // The first and last match coincide only if there is one match or none, and the check above has
  // ruled out none.
  EXPECT_EQ(both.find("is shared"), both.rfind("is shared")) << "warned once: " << both;
  // Two saves, two more through the other pair and one last make 5, all in the one store.
  EXPECT_EQ(stored("a_b_c"), 5u);
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 1u);
}

TEST_F(PairKeys, RequestsForOneNewKeyAtOnceShareTheOneStoreOpened) {
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock.
  std::vector<const VectorStore*> got(8);
  std::vector<std::thread> requests;
  for (auto& store : got) requests.emplace_back([&store] { store = NPCChatRouter::get_vector_store("p_n").get(); });
  for (auto& request : requests) request.join();
  // Eight equal pointers collapse to one element in the set; a second store opened in the race
  // would leave two.
  EXPECT_EQ(std::set<const VectorStore*>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 1u);
}

// A store that is slow to open (here a second connection holds its file locked, as another
// process could) holds up the requests of its own pair only: a pair already open is served
// meanwhile.
TEST_F(PairKeys, AStoreSlowToOpenHoldsNoOtherPair) {
  // Opened before the lock is taken, so the later call for this pair finds a store that is already
  // open.
  NPCChatRouter::get_vector_store("open_pair");
  std::filesystem::create_directories(pair_dir("locked_pair"));
  // The directory is made first because SQLite creates a missing database file but not the
  // directories above it.
  auto holder = std::make_unique<SqliteDb>(pair_dir("locked_pair") / "memories.sqlite3",
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
  // EXCLUSIVE takes the lock at once; a plain BEGIN would take none until its first statement.
  holder->exec("BEGIN EXCLUSIVE");

  std::atomic<bool> locked_pair_returned{false};
  std::thread slow_open([&] {
    // Also keeps an exception from leaving the thread function, which would end the whole test
    // process.
    EXPECT_NO_THROW(NPCChatRouter::get_vector_store("locked_pair"));
    locked_pair_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach the locked file

  NPCChatRouter::get_vector_store("open_pair");
  // Had the call above waited for the slow open, it could not have returned before that open
  // ended, and the flag would be set by now.
  EXPECT_FALSE(locked_pair_returned) << "the open pair was served only after the locked one";
  // Has to come before the join, or this thread would wait for one that is itself waiting for the
  // lock held here.
  holder.reset();  // releases the lock: the slow open goes on and succeeds
  slow_open.join();
  EXPECT_EQ(NPCChatRouter::vector_stores().size(), 2u);
}

TEST(JsonTruth, FollowsJsonTruthiness) {
  struct Row {
    Json value;
    bool truth;
  };
  // Emptiness and zero decide, not what a text says: "false" and "0" are non-empty strings and so
  // true, and [0] and {"a": 0} are true although what they hold is false.
  for (const Row& row : {Row{false, false}, Row{nullptr, false}, Row{0, false}, Row{0.0, false}, Row{"", false},
                         Row{Json::array(), false}, Row{Json::object(), false}, Row{true, true}, Row{"false", true},
                         Row{"0", true}, Row{-1, true}, Row{0.5, true}, Row{Json::array({0}), true},
                         Row{Json{{"a", 0}}, true}}) {
    EXPECT_EQ(json_truth(row.value), row.truth) << row.value.dump();
  }
}

}  // namespace
}  // namespace npc::testing
