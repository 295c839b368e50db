// Every row of the request's field table, through each thing made from it:
// the JSON form (both ways), the flags of submit and run and the NUL check.
#include "task/request_fields.hpp"

#include "testing.hpp"

namespace morvane::task {
namespace {

using base::json::Value;

// A value unlike the member's default, set in a request, with the flag
// arguments that give it and its JSON form.
struct Sample {
  // For a list member the order of the values is the order its elements must end up in.
  std::vector<std::string> flagValues;  // one flag occurrence each; empty for a bare flag
  Value json;
};

// The overloads are chosen by the type of the member pointer, one for each kind of field. The
// brackets and the space check that text survives JSON escaping and flag parsing unchanged; the
// JSON side is the parsed value, so it holds them unescaped.
Sample setSample(Request& r, std::string Request::*m) {
  r.*m = "a <b>";
  return {{"a <b>"}, "a <b>"};
}
// The empty second element must be kept, both as an element of the JSON array and as a flag given
// with nothing after its equals sign.
Sample setSample(Request& r, std::vector<std::string> Request::*m) {
  r.*m = {"a", ""};
  return {{"a", ""}, Value::array({"a", ""})};
}
// A negative number checks that the sign survives as a flag value and as a JSON number.
Sample setSample(Request& r, int64_t Request::*m) {
  r.*m = -7;
  return {{"-7"}, -7.0};
}
// 2.5 has an exact binary form, so text and number compare equal without any tolerance.
Sample setSample(Request& r, double Request::*m) {
  r.*m = 2.5;
  return {{"2.5"}, 2.5};
}
// No flag values: the flag standing alone has to turn the member on.
Sample setSample(Request& r, bool Request::*m) {
  r.*m = true;
  return {{}, true};
}
// Present and false: the flag's default is true, the record's is absent.
Sample setSample(Request& r, std::optional<bool> Request::*m) {
  r.*m = false;
  return {{"false"}, false};
}

// The visitor is compiled for each alternative of f.member, so a new kind of field in the table
// does not build until it gets a setSample overload of its own.
Sample setSample(Request& r, const RequestField& f) {
  return std::visit([&](auto member) { return setSample(r, member); }, f.member);
}

// The fallback text is no valid JSON, so a failed encode cannot pass for a request.
std::string compact(const Request& r) {
  return encode(r, false).value_or("error");
}

TEST(RequestFields, EachIsWrittenUnderItsKeyAndReadBack) {
  // Provider and task are written even when empty; the other members appear only once set. The
  // expected value in the loop starts from these two for that reason.
  EXPECT_EQ(compact(Request{}), R"({"provider":"","task":""})");
  for (const RequestField& f : requestFields) {
    // A fresh request for each row, so exactly one member differs from the default and a key
    // written by the wrong row stands out.
    Request r;
    const Sample s = setSample(r, f);
    const std::string text = compact(r);
    Value want{{"provider", ""}, {"task", ""}};
    // For provider and task this replaces the empty value already there; for any other field it
    // adds a third member.
    want[f.key] = s.json;
    // Parsed values are compared, so member order plays no part here; it is pinned in
    // TheNamesStayPut. Text that does not parse becomes null and never equals the object.
    EXPECT_EQ(base::json::parse(text).value_or(Value()), want) << f.key;
    const auto back = decodeJSON<Request>(text);
    ASSERT_OK(back);
    // A decoder that skipped the member would give back a request without it, and the second
    // encoding would come out shorter.
    EXPECT_EQ(compact(*back), text) << f.key;
  }
}

TEST(RequestFields, EachHasItsFlag) {
  // Each call binds a new flag set to a new request, because values from an earlier parse would
  // otherwise stay in it. The flags write into r, so it is encoded only after parse has run. A
  // parse error and leftover arguments both give "not parsed", which matches no expected form.
  const auto parsed = [](const std::vector<std::string>& args) {
    Request r;
    base::FlagSet flags;
    bindRequestFlags(flags, r);
    const auto rest = flags.parse(args);
    return rest && rest->empty() ? compact(r) : "not parsed";
  };
  // With no arguments the request already has skip_permissions set to true, unlike a default
  // Request, where it is absent.
  EXPECT_EQ(parsed({}), R"({"provider":"","task":"","skip_permissions":true})");
  for (const RequestField& f : requestFields) {
    Request want;
    // The flag default has to be in the expected request as well. It is set before the sample, so
    // that the row for skip_permissions itself can turn it to false.
    want.SkipPermissions = true;
    const Sample s = setSample(want, f);
    std::vector<std::string> args;
    const std::string flag = "--" + std::string(f.flag);
    if (s.flagValues.empty()) args.push_back(flag);
    // Joining with the equals sign keeps an empty value and -7 in the same argument as their flag.
    // A list field with the flag arg, for example, gives --arg=a and then --arg=.
    for (const auto& value : s.flagValues) args.push_back(flag + "=" + value);
    EXPECT_EQ(parsed(args), compact(want)) << f.flag;
  }
}

// The names that stored records and scripts depend on: every flag once, and
// the record form they give, member order included.
TEST(RequestFields, TheNamesStayPut) {
  const std::vector<std::string> args = {"--provider=claude",
                                         "--task=hi",
                                         "--working-dir=/w",
                                         "--model=m",
                                         "--output-format=json",
                                         "--result-mode=full",
                                         "--subcommand=exec",
                                         "--timeout-seconds=30",
                                         "--skip-permissions=false",
                                         "--json-schema={}",
                                         "--continue",
                                         "--resume=s1",
                                         "--max-turns=3",
                                         "--tools-mode=t",
                                         "--permission-mode=plan",
                                         "--max-budget-usd=1.25",
                                         "--permission-prompt-tool=p",
                                         "--approval-mode=a",
                                         "--sandbox-mode=read-only",
                                         "--sandbox",
                                         "--ephemeral",
                                         "--search",
                                         "--resume-last",
                                         "--resume-all",
                                         "--full-auto",
                                         "--debug",
                                         "--experimental-acp",
                                         "--screen-reader",
                                         "--list-sessions",
                                         "--delete-session=d",
                                         "--output-last-message=/o",
                                         "--output-schema=/s",
                                         "--add-dir=/a",
                                         "--add-dir=/b",
                                         "--allowed-tool=Bash",
                                         "--disallowed-tool=Write",
                                         "--image=i.png",
                                         "--config-override=k=v",
                                         "--include-directory=/inc",
                                         "--allowed-mcp-server-name=srv",
                                         "--extension=ext",
                                         "--profile=pr",
                                         "--arg=--x",
                                         "--arg=",
                                         "--follow-up=f",
                                         "--after=1",
                                         "--label=l2",
                                         "--label=l1",
                                         "--launcher=slurm",
                                         "--slurm-arg=--partition=p"};
  // A field added to the table makes this fail until its flag is listed above, and its key must
  // then go into the expected form below.
  ASSERT_EQ(args.size(), std::size(requestFields) + 3);  // three lists given twice
  Request r;
  base::FlagSet flags;
  bindRequestFlags(flags, r);
  const auto rest = flags.parse(args);
  ASSERT_OK(rest);
  EXPECT_TRUE(rest->empty());
  // The keys come in the order of the written form, not of the arguments: result_mode is second
  // although its flag was sixth. List elements do keep the order given, l2 before l1. In
  // --config-override=k=v only the first equals sign separates flag from value, so the value is
  // k=v.
  EXPECT_EQ(compact(r),
            R"({"provider":"claude","result_mode":"full","task":"hi","working_dir":"/w",)"
            R"("model":"m","output_format":"json","subcommand":"exec","args":["--x",""],)"
            R"("timeout_seconds":30,"skip_permissions":false,"json_schema":"{}",)"
            R"("continue_session":true,"resume_session":"s1","max_turns":3,"add_dirs":["/a",)"
            R"("/b"],"allowed_tools":["Bash"],"disallowed_tools":["Write"],"tools_mode":"t",)"
            R"("permission_mode":"plan","max_budget_usd":1.25,"permission_prompt_tool":"p",)"
            R"("approval_mode":"a","sandbox_mode":"read-only","sandbox":true,"ephemeral":true,)"
            R"("search":true,"resume_last":true,"resume_all":true,"full_auto":true,)"
            R"("images":["i.png"],"profile":"pr","config_overrides":["k=v"],)"
            R"("output_last_message_path":"/o","output_schema_path":"/s",)"
            R"("include_directories":["/inc"],"allowed_mcp_server_names":["srv"],)"
            R"("extensions":["ext"],"debug":true,"experimental_acp":true,"screen_reader":true,)"
            R"("list_sessions":true,"delete_session":"d","follow_up":"f","after":["1"],)"
            R"("labels":["l2","l1"],"launcher":"slurm","slurm_args":["--partition=p"]})");
}

TEST(RequestFields, EachTextIsCheckedForNUL) {
  using namespace std::string_literals;
  // A text or list field that is added to the table is covered here without a new case.
  for (const RequestField& f : requestFields) {
    Request r;
    std::string want;
    if (const auto* text = std::get_if<std::string Request::*>(&f.member)) {
      // The s suffix makes a std::string with its full length of three; a plain literal would end
      // at the NUL and the check would have nothing to find.
      r.** text = "a\0b"s;
      want = std::string(f.key) + " contains a NUL byte";
    } else if (const auto* list = std::get_if<std::vector<std::string> Request::*>(&f.member)) {
      // The bad element is the second, so the message must carry its index, [1], and not just the
      // key.
      r.** list = {"a", "\0"s};
      want = std::string(f.key) + "[1] contains a NUL byte";
    } else {
      // Numbers and booleans hold no text and so have nothing to check.
      continue;
    }
    EXPECT_ERROR(checkRequestText(r), want);
  }
  // The texts are looked at before the lists.
  Request both;
  // In the written form args comes well before delete_session, so this message can only come first
  // if the two kinds are checked in separate passes.
  both.Args = {"\0"s};
  both.DeleteSession = "\0"s;
  EXPECT_ERROR(checkRequestText(both), "delete_session contains a NUL byte");
}

}  // namespace
}  // namespace morvane::task
