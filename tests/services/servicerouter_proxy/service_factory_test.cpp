/*
 * Checks how a factory limits what it creates, how global factories are found by name and how a
 * resolver matches its name. CountingFactory returns a dummy pointer that is compared with null
 * and never used as a service. Factories join and leave a process-wide list as they are built and
 * destroyed, so their lifetimes and order decide what findGlobal returns.
 */
#include "service_factory.h"

#include <gtest/gtest.h>

namespace {

class CountingFactory : public ServiceFactory {
 public:
  CountingFactory(const char *name, i32 max, u8 global) : ServiceFactory(name, max, global) {}
  STPSpecClass *createService(STPTransport *, u32, u32) override {
    // The count checked against the maximum is raised here; without this line a limited factory
    // would never refuse.
    count_++;
    return (STPSpecClass *)&made;
  }
  int made = 0;
};

int proxy_hook_calls;
void count_proxy_hook() { proxy_hook_calls++; }

TEST(ServiceFactory, AFactoryCreatesUpToItsMaximumAndMarksWhatItCreated) {
  CountingFactory limited("Limited", 2, 0);
  EXPECT_FALSE(limited.wasCreated());
  EXPECT_NE(limited.create(nullptr, 1, 2), nullptr);
  EXPECT_NE(limited.create(nullptr, 1, 2), nullptr);
  EXPECT_EQ(limited.create(nullptr, 1, 2), nullptr) << "maximum 2, count 2";
  EXPECT_TRUE(limited.wasCreated());
  EXPECT_TRUE(ServiceFactory::anyServiceCreated());
  CountingFactory unlimited("Unlimited", -1, 0);
  for (int i = 0; i < 5; i++) EXPECT_NE(unlimited.create(nullptr, 1, 2), nullptr);
}

TEST(ServiceFactory, GlobalFactoriesAreFoundByTheirExactNameAndAskForTheProxy) {
  // Set only while the three factories are built. The local one calls it too, hence 3 calls.
  service_factory_proxy_hook = count_proxy_hook;
  CountingFactory first("Svc.A", -1, 1);
  CountingFactory second("Svc.A", -1, 1);
  CountingFactory local("Svc.B", -1, 0);
  service_factory_proxy_hook = nullptr;
  EXPECT_EQ(proxy_hook_calls, 3);
  // Two factories share this name, and the one built first is found.
  EXPECT_EQ(ServiceFactory::findGlobal("Svc.A"), &first);
  EXPECT_EQ(ServiceFactory::findGlobal("svc.a"), nullptr);
  EXPECT_EQ(ServiceFactory::findGlobal("Svc.B"), nullptr);
  EXPECT_EQ(ServiceFactory::findGlobal(nullptr), nullptr);
}

TEST(ServiceFactory, ADestroyedFactoryLeavesTheGlobalList) {
  CountingFactory *gone = new CountingFactory("Svc.Gone", -1, 1);
  CountingFactory stays("Svc.Gone", -1, 1);
  EXPECT_EQ(ServiceFactory::findGlobal("Svc.Gone"), gone);
  // Deleting the earlier factory uncovers the later one of the same name.
  delete gone;
  EXPECT_EQ(ServiceFactory::findGlobal("Svc.Gone"), &stays);
}

TEST(NameValueResolver, ResolvesOnlyItsOwnName) {
  NameValueResolver resolver("key", "value", 1);
  EXPECT_STREQ(resolver.resolve("key"), "value");
  EXPECT_EQ(resolver.resolve("Key"), nullptr);
  EXPECT_EQ(resolver.resolve(nullptr), nullptr);
  EXPECT_TRUE(resolver.isActive());
  NameValueResolver unnamed(nullptr, "value", 0);
  EXPECT_FALSE(unnamed.matches("key"));
}

}  // namespace
