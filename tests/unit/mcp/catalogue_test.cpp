// The request schema of the catalogue against the request's field table:
// one property per row, typed as the member, with the row's choices and
// description, and nothing else.
#include <gtest/gtest.h>

#include "mcp/internal.hpp"
#include "mcp/mcp.hpp"
#include "task/request_fields.hpp"

namespace morvane::mcp {
namespace {

using base::json::Value;

TEST(Catalogue, RequestSchemaIsTheFieldTable) {
  const Value tools = base::json::parse(toolsListResult()).value_or(Value())["tools"];
  ASSERT_TRUE(tools.is_array());
  for (const char* name : {"morvane_submit", "morvane_run", "morvane_run_normalized"}) {
    const auto tool =
        std::ranges::find_if(tools, [&](const Value& t) { return t["name"] == name; });
    ASSERT_NE(tool, tools.end()) << name;
    const Value& properties = (*tool)["inputSchema"]["properties"];
    EXPECT_EQ(properties.size(), std::size(task::requestFields)) << name;
    for (const task::RequestField& f : task::requestFields) {
      const std::string key(f.key);
      ASSERT_TRUE(properties.contains(key)) << name << " " << key;
      Value want{{"type", task::schemaType(f)}, {"description", f.description}};
      if (want["type"] == "array") want["items"] = Value{{"type", "string"}};
      for (const std::string_view choice : f.choices) want["enum"].push_back(choice);
      EXPECT_EQ(properties[key], want) << name << " " << key;
    }
    for (const Value& required : (*tool)["inputSchema"]["required"])
      EXPECT_TRUE(properties.contains(required.get<std::string>())) << required;
  }
}

}  // namespace
}  // namespace morvane::mcp
