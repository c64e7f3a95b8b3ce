// The libbson and libmongoc bindings against the libraries of this machine. No
// document server runs here: the client is taken as far as a clean failure against a
// loopback port where nothing listens.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <string>
#include "nosql/mongo.h"

namespace Mongo = Tavolen::NoSql::Mongo;

TEST(Bson, BuildsAndIteratesADocument) {
    ASSERT_TRUE(Mongo::available());
    bson_t child = BSON_INITIALIZER;
    ASSERT_TRUE(Mongo::bson_append_utf8(&child, "inner", -1, "yes", -1));
    bson_t document = BSON_INITIALIZER;
    unsigned char const data[] = {0, 1, 2, 255};
    ASSERT_TRUE(Mongo::bson_append_utf8(&document, "key", -1, "message body", -1));
    ASSERT_TRUE(Mongo::bson_append_int64(&document, "size", -1, 1234567890123L));
    ASSERT_TRUE(Mongo::bson_append_date_time(&document, "expires", -1, 1700000000000L));
    ASSERT_TRUE(Mongo::bson_append_binary(&document, "data", -1, BSON_SUBTYPE_BINARY, data, sizeof data));
    ASSERT_TRUE(Mongo::bson_append_document(&document, "child", -1, &child));
    ASSERT_TRUE(Mongo::bson_append_regex(&document, "pattern", -1, "^a.*", "i"));
    EXPECT_EQ(Mongo::bson_count_keys(&document), 6u);

    char* json = Mongo::bson_as_json(&document, nullptr);
    ASSERT_NE(json, nullptr);
    EXPECT_NE(std::string(json).find("\"key\" : \"message body\""), std::string::npos) << json;
    EXPECT_NE(std::string(json).find("\"child\" : { \"inner\" : \"yes\" }"), std::string::npos) << json;
    Mongo::bson_free(json);

    bson_iter_t iter;
    ASSERT_TRUE(Mongo::bson_iter_init(&iter, &document));
    std::string keys;
    while (Mongo::bson_iter_next(&iter)) keys += std::string(Mongo::bson_iter_key(&iter)) + " ";
    EXPECT_EQ(keys, "key size expires data child pattern ");

    ASSERT_TRUE(Mongo::bson_iter_init_find(&iter, &document, "key"));
    EXPECT_EQ(Mongo::bson_iter_type(&iter), BSON_TYPE_UTF8);
    unsigned int length = 0;
    EXPECT_STREQ(Mongo::bson_iter_utf8(&iter, &length), "message body");
    EXPECT_EQ(length, 12u);
    ASSERT_TRUE(Mongo::bson_iter_init_find(&iter, &document, "size"));
    EXPECT_EQ(Mongo::bson_iter_int64(&iter), 1234567890123L);
    EXPECT_EQ(Mongo::bson_iter_value(&iter)->value_type, BSON_TYPE_INT64);
    ASSERT_TRUE(Mongo::bson_iter_init_find(&iter, &document, "data"));
    bson_subtype_t subtype;
    unsigned char const* bytes = nullptr;
    Mongo::bson_iter_binary(&iter, &subtype, &length, &bytes);
    ASSERT_EQ(length, sizeof data);
    EXPECT_EQ(std::memcmp(bytes, data, sizeof data), 0);
    EXPECT_FALSE(Mongo::bson_iter_init_find(&iter, &document, "missing"));

    // array keys and arrays
    char buffer[16];
    char const* key = nullptr;
    EXPECT_EQ(Mongo::bson_uint32_to_string(7, &key, buffer, sizeof buffer), 1u);
    EXPECT_STREQ(key, "7");
    bson_t array = BSON_INITIALIZER;
    Mongo::bson_append_utf8(&array, key, -1, "seventh", -1);
    bson_t holder = BSON_INITIALIZER;
    ASSERT_TRUE(Mongo::bson_append_array(&holder, "list", -1, &array));
    ASSERT_TRUE(Mongo::bson_iter_init_find(&iter, &holder, "list"));
    unsigned char const* arrayData = nullptr;
    Mongo::bson_iter_array(&iter, &length, &arrayData);
    EXPECT_EQ(length, array.len);

    // a document from its bytes: {"a": 1}
    unsigned char const raw[] = {12, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0};
    _bson_t* parsed = Mongo::bson_new_from_data(raw, sizeof raw);
    ASSERT_NE(parsed, nullptr);
    ASSERT_TRUE(Mongo::bson_iter_init_find(&iter, parsed, "a"));
    EXPECT_EQ(Mongo::bson_iter_int32(&iter), 1);
    Mongo::bson_destroy(parsed);
    EXPECT_EQ(Mongo::bson_new_from_data(raw, sizeof raw - 1), nullptr);  // a wrong length is refused

    Mongo::bson_destroy(&holder);
    Mongo::bson_destroy(&array);
    Mongo::bson_destroy(&document);
    Mongo::bson_destroy(&child);
}

TEST(Mongo, FailsCleanlyWhereNothingListens) {
    // a loopback port that was free a moment ago
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    std::string uri = "mongodb://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                      "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300&serverSelectionTryOnce=true";

    auto started = std::chrono::steady_clock::now();
    _mongoc_client_t* client = Mongo::client_new(uri.c_str());
    ASSERT_NE(client, nullptr);
    _mongoc_collection_t* collection = Mongo::client_get_collection(client, "postvane", "bodies");
    ASSERT_NE(collection, nullptr);

    bson_t query = BSON_INITIALIZER;
    Mongo::bson_append_utf8(&query, "_id", -1, "some key", -1);
    _mongoc_cursor_t* cursor = Mongo::collection_find(collection, MONGOC_QUERY_NONE, 0, 1, 0, &query, nullptr, nullptr);
    ASSERT_NE(cursor, nullptr);
    _bson_t const* found = nullptr;
    EXPECT_FALSE(Mongo::cursor_next(cursor, &found));
    bson_error_t error;
    ASSERT_TRUE(Mongo::cursor_error(cursor, &error));
    EXPECT_NE(std::string(error.message).find("No suitable servers found"), std::string::npos) << error.message;
    Mongo::cursor_destroy(cursor);

    // a write fails the same way
    _mongoc_bulk_operation_t* bulk = Mongo::collection_create_bulk_operation(collection, true, nullptr);
    bson_t document = BSON_INITIALIZER;
    Mongo::bson_append_utf8(&document, "body", -1, "text", -1);
    Mongo::bulk_operation_replace_one(bulk, &query, &document, true);
    Mongo::bulk_operation_remove_one(bulk, &query);
    bson_t reply;
    EXPECT_EQ(Mongo::bulk_operation_execute(bulk, &reply, &error), 0u);
    // the client does not select again so soon after its failure
    EXPECT_NE(error.code, 0u);
    EXPECT_NE(std::string(error.message).find("No servers yet eligible for rescan"), std::string::npos) << error.message;
    Mongo::bson_destroy(&reply);
    Mongo::bulk_operation_destroy(bulk);

    mongoc_index_opt_t options;
    Mongo::index_opt_init(&options);
    EXPECT_FALSE(Mongo::collection_create_index(collection, &query, &options, &error));

    Mongo::bson_destroy(&document);
    Mongo::bson_destroy(&query);
    Mongo::collection_destroy(collection);
    Mongo::client_destroy(client);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
