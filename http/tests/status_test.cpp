/*
 * Compares reason_phrase with a table of status codes and expected phrases, from common errors to
 * values just outside 100 to 599, such as 99 and 600.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ReasonPhrase, TheRegistrysPhrasesAndNoneForCodesItLacks) {
  const struct {
    unsigned status;
    std::string_view phrase;
  } cases[] = {
      {502, "Bad Gateway"},   {425, "Too Early"},         {103, "Early Hints"}, {413, "Content Too Large"},
      {511, "Network Authentication Required"},           {100, "Continue"},    {444, ""},
      {499, ""},              {599, ""},                  {306, ""},            {418, ""},
      {0, ""},                {99, ""},                   {600, ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the streamed code tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(vesk_http::reason_phrase(c.status), c.phrase) << c.status;
}

}  // namespace
