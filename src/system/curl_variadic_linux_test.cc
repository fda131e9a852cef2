// curl's functions with a variable argument, through the stand-ins to the
// real libcurl: each kind of argument arrives as the caller passed it (a
// pointer and back, a long, a curl_off_t, a blob, getinfo's outputs), and an
// option outside curl's ranges is refused. The downloads of
// http_fetcher_test.cc pass the function pointers.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

TEST(CurlVariadicTest, EachKindOfArgumentReachesCurlAsPassed) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);

  char tag[] = "tag";
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, tag), CURLE_OK);
  char* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, tag);

  // curl checks these values, so a value read wrong shows.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 3L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, -(curl_off_t{1} << 40)),
            CURLE_BAD_FUNCTION_ARGUMENT);
  char pem[] = "-----BEGIN CERTIFICATE-----";
  curl_blob blob{pem, sizeof pem, CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);

  long status = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
  curl_off_t downloaded = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
  EXPECT_EQ(downloaded, 0);
  double seconds = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &seconds), CURLE_OK);
  EXPECT_EQ(seconds, 0.0);

  EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 10000), 1L),
            CURLE_UNKNOWN_OPTION);
  EXPECT_EQ(curl_easy_getinfo(easy, static_cast<CURLINFO>(CURLINFO_TYPEMASK), &status),
            CURLE_UNKNOWN_OPTION);
  curl_easy_cleanup(easy);

  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &status), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(multi, static_cast<CURLMoption>(-1), 1L), CURLM_UNKNOWN_OPTION);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
}

}  // namespace
