// Queries asked of a QueryMux in a test, what each was told, and the loop that drives it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tamsevo/query/message/query_builder.h"
#include "tamsevo/query/transport/query_mux.h"

namespace tamsevo::testing_dns {

// The queries asked of a client and what each was told.
struct Asked {
  std::vector<dns::Message> queries;
  std::vector<std::optional<Result<dns::Message>>> outcomes;

  // Submits a query for the name with the ID.
  void ask(QueryMux& mux, const std::string& name, uint16_t id) {
    dns::Message query = buildHttpsQuery(name);
    query.Id = id;
    queries.push_back(query);
    outcomes.emplace_back();
    const size_t at = outcomes.size() - 1;
    mux.submit(query, [this, at](Result<dns::Message> outcome) {
      EXPECT_FALSE(outcomes[at].has_value()) << "told twice";
      outcomes[at] = std::move(outcome);
    });
  }
};

// Drives the client until every query submitted was told, for thirty seconds at most (a query
// without a reply fails after ten).
inline void drive(QueryMux& mux) {
  MuxWaiter waiter;
  QueryMux* const clients[] = {&mux};
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mux.pending() > 0 && std::chrono::steady_clock::now() < limit) {
    (void)waiter.wait(clients, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  ASSERT_EQ(mux.pending(), 0u) << "queries still in flight after thirty seconds";
}

// The reply reached the query it answers: the query's ID and name.
inline void expectAnswered(const Asked& asked, size_t i) {
  ASSERT_TRUE(asked.outcomes[i].has_value()) << i;
  const Result<dns::Message>& reply = *asked.outcomes[i];
  ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().message();
  EXPECT_EQ(reply->Id, asked.queries[i].Id);
  ASSERT_EQ(reply->Question.size(), 1u);
  EXPECT_EQ(reply->Question.front().Name, asked.queries[i].Question.front().Name);
  EXPECT_TRUE(reply->Response);
}

}  // namespace tamsevo::testing_dns
