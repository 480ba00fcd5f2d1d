// Text rules of the mail subsystem.
#include <gtest/gtest.h>

#include "remote/MailText.h"

using namespace qm::mail;

TEST(MailText, Placeholder) { EXPECT_EQ(greetingName("a@b.c"), "b.c"); }
