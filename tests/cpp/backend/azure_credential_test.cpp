#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/azure_credential.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::loopback_http_server;
using test_support::scoped_env;

constexpr std::string_view scope = "https://management.azure.com/.default";

std::string token_answer(std::string_view token)
{
    return R"({"expires_in":3599,"access_token":")" + std::string(token) + R"("})";
}

// Which credential the environment selects and which stand-in gives its
// token: the tenant's authority, the instance metadata service or the
// service at MSI_ENDPOINT. Each stand-in answers with a token of its own;
// the metadata service and MSI_ENDPOINT refuse their first request when
// the row says so (a user-assigned identity that does not exist).
TEST(backend_azure_credential, the_environment_chooses_the_credential_and_its_order)
{
    struct row {
        std::string name;
        std::map<std::string, std::string> env;
        bool refuse_first;
        bool refuse_authority;
        std::string kind;
        std::string token;
        // Targets or bodies of the requests each stand-in saw, in order.
        std::vector<std::string> authority;
        std::vector<std::string> imds;
        std::vector<std::string> msi;
    };
    const std::string resource = "resource=https%3A%2F%2Fmanagement.azure.com";
    const std::string imds_system = "/imds?api-version=2018-02-01&" + resource;
    const row table[] = {
        {"1: client secret",
         {{"AZURE_CLIENT_ID", "app"},
          {"AZURE_TENANT_ID", "ten"},
          {"AZURE_CLIENT_SECRET", "sec"},
          {"MSI_ENDPOINT", "@msi"}},
         false,
         false,
         "ClientSecretCredential",
         "authority-tok",
         {"client_id=app&client_secret=sec&scope=https%3A%2F%2Fmanagement.azure.com%2F.default&grant_type=client_"
          "credentials"},
         {},
         {}},
        {"2: user- then system-assigned at MSI_ENDPOINT",
         {{"AZURE_CLIENT_ID", "user-1"}, {"MSI_ENDPOINT", "@msi"}, {"MSI_SECRET", "ms"}},
         true,
         false,
         "ChainedTokenCredential",
         "msi-tok",
         {},
         {},
         {"/msi?" + resource + "&api-version=2017-09-01&clientid=user-1",
          "/msi?" + resource + "&api-version=2017-09-01"}},
        {"3: the default identity, metadata service",
         {{"DEFAULT_IDENTITY_CLIENT_ID", "def-1"}, {"MSI_SECRET", "ms"}},
         true,
         false,
         "ChainedTokenCredential",
         "imds-tok",
         {},
         {imds_system + "&client_id=def-1", imds_system},
         {}},
        {"3: AZURE_CLIENT_ID empty gives way to the default identity",
         {{"AZURE_CLIENT_ID", ""}, {"DEFAULT_IDENTITY_CLIENT_ID", "def-2"}, {"MSI_SECRET", "ms"}},
         false,
         false,
         "ChainedTokenCredential",
         "imds-tok",
         {},
         {imds_system + "&client_id=def-2"},
         {}},
        {"4: system-assigned",
         {{"AZURE_CLIENT_ID", ""}, {"MSI_ENDPOINT", "@msi"}},
         false,
         false,
         "ManagedIdentityCredential",
         "msi-tok",
         {},
         {},
         {"/msi"}},
        {"5: AZURE_CLIENT_ID alone",
         {{"AZURE_CLIENT_ID", "user-5"}},
         false,
         false,
         "ManagedIdentityCredential",
         "imds-tok",
         {},
         {imds_system + "&client_id=user-5"},
         {}},
        {"6: nothing set", {}, false, false, "DefaultAzureCredential", "imds-tok", {}, {imds_system}, {}},
        {"6: no secret, so the managed identity of the id",
         {{"AZURE_CLIENT_ID", "app"}, {"AZURE_TENANT_ID", "ten"}},
         false,
         false,
         "DefaultAzureCredential",
         "imds-tok",
         {},
         {imds_system + "&client_id=app"},
         {}},
        {"6: environment first: user name and password",
         {{"AZURE_CLIENT_ID", "app"},
          {"AZURE_TENANT_ID", "ten"},
          {"AZURE_USERNAME", "u"},
          {"AZURE_PASSWORD", "pw"},
          {"AZURE_FEDERATED_TOKEN_FILE", "@file"}},
         false,
         false,
         "DefaultAzureCredential",
         "authority-tok",
         {"client_id=app&username=u&password=pw&scope=https%3A%2F%2Fmanagement.azure.com%2F.default&grant_type="
          "password"},
         {},
         {}},
        {"6: then workload identity",
         {{"AZURE_CLIENT_ID", "app"}, {"AZURE_TENANT_ID", "ten"}, {"AZURE_FEDERATED_TOKEN_FILE", "@file"}},
         false,
         false,
         "DefaultAzureCredential",
         "authority-tok",
         {"client_id=app&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&"
          "client_assertion=federated.jwt&scope=https%3A%2F%2Fmanagement.azure.com%2F.default&grant_type=client_"
          "credentials"},
         {},
         {}},
        {"6: then the managed identity when workload identity is refused",
         {{"AZURE_CLIENT_ID", "app"}, {"AZURE_TENANT_ID", "ten"}, {"AZURE_FEDERATED_TOKEN_FILE", "@file"}},
         false,
         true,
         "DefaultAzureCredential",
         "imds-tok",
         {"client_id=app&client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer&"
          "client_assertion=federated.jwt&scope=https%3A%2F%2Fmanagement.azure.com%2F.default&grant_type=client_"
          "credentials"},
         {imds_system + "&client_id=app"},
         {}},
    };
    test_support::temp_dir dir;
    const auto federated = (dir.path() / "federated").string();
    std::ofstream(federated) << "federated.jwt";
    for (const auto& t : table) {
        SCOPED_TRACE(t.name);
        const auto refusal = test_support::scripted_response{400, R"({"error":"invalid_request"})"};
        loopback_http_server authority({t.refuse_authority
                                            ? test_support::scripted_response{401, R"({"error":"invalid_client"})"}
                                            : test_support::scripted_response{200, token_answer("authority-tok")}});
        std::vector<test_support::scripted_response> imds_script{{200, token_answer("imds-tok")}};
        std::vector<test_support::scripted_response> msi_script{{200, token_answer("msi-tok")}};
        if (t.refuse_first) {
            imds_script.insert(imds_script.begin(), refusal);
            msi_script.insert(msi_script.begin(), refusal);
        }
        loopback_http_server imds(imds_script);
        loopback_http_server msi(msi_script);

        std::vector<std::unique_ptr<scoped_env>> env;
        env.push_back(std::make_unique<scoped_env>("MORVENIC_TEST_AZURE_AUTHORITY_HOST", authority.url()));
        env.push_back(std::make_unique<scoped_env>("MORVENIC_TEST_AZURE_IMDS_ENDPOINT", imds.url() + "/imds"));
        for (const auto* name :
             {"AZURE_CLIENT_ID", "AZURE_TENANT_ID", "AZURE_CLIENT_SECRET", "AZURE_USERNAME", "AZURE_PASSWORD",
              "AZURE_FEDERATED_TOKEN_FILE", "DEFAULT_IDENTITY_CLIENT_ID", "MSI_ENDPOINT", "MSI_SECRET"}) {
            std::optional<std::string> value;
            if (const auto it = t.env.find(name); it != t.env.end()) {
                value = it->second == "@msi" ? msi.url() + "/msi" : it->second == "@file" ? federated : it->second;
            }
            env.push_back(std::make_unique<scoped_env>(name, value));
        }
        const auto credential = backend::make_azure_credential();
        EXPECT_EQ(credential->name(), t.kind);
        EXPECT_EQ(credential->get_token(scope).token, t.token);

        std::vector<std::string> seen_authority, seen_imds, seen_msi;
        for (const auto& r : authority.requests()) {
            seen_authority.push_back(r.body);
        }
        for (const auto& r : imds.requests()) {
            seen_imds.push_back(r.target);
        }
        for (const auto& r : msi.requests()) {
            seen_msi.push_back(r.target);
        }
        EXPECT_EQ(seen_authority, t.authority);
        EXPECT_EQ(seen_imds, t.imds);
        EXPECT_EQ(seen_msi, t.msi);
    }
}

} // namespace
