# Sources of the libraries compiled on their own, outside the unity build: each has
# file-local names or macros that another source of its library also has (a file-local
# helper of the same name, a forwarding macro defined twice), which cannot share a
# compilation unit. Paths relative to the source root.
set(POSTVANE_UNITY_SKIP
  src/base/toolbox/options.cpp
  src/email/message/message.cpp src/email/message/results.cpp
  src/local/groups.cpp src/local/pauses.cpp
  src/log/grindel/input.cpp
  src/mail/dkim/arc.cpp src/mail/dkim/arcseal.cpp src/mail/dkim/arcstatus.cpp
  src/mail/feedback.cpp src/mail/report.cpp
  src/mime/arcfields.cpp src/mime/authresults.cpp src/mime/fields.cpp src/mime/filter/codecs.cpp
  src/mime/filter/headerwords.cpp src/mime/header.cpp src/mime/signature.cpp
  src/nosql/couchbase.cpp
  src/openssl/tls/connection.cpp src/openssl/crypto/keys.cpp
  src/rabbit/clients/publisher.cpp src/rabbit/clients/tempqueue.cpp
  src/responses/value.cpp
  src/responsive/blocks/buttonblock.cpp src/responsive/blocks/columns.cpp src/responsive/content/feedblock.cpp src/responsive/blocks/headingblock.cpp
  src/responsive/content/htmlblock.cpp src/responsive/blocks/imageblock.cpp src/responsive/document/implementation.cpp src/responsive/content/importblock.cpp
  src/responsive/elements/linkcontainer.cpp src/responsive/elements/linksettings.cpp src/responsive/social/shareblock.cpp src/responsive/social/socialblock.cpp
  src/responsive/blocks/textblock.cpp src/responsive/elements/tracking.cpp src/responsive/blocks/videoblock.cpp
  src/rewrites/conditions.cpp src/rewrites/input.cpp
  src/smtp/transaction/incoming.cpp
  src/spool/task.cpp
  src/sql/clients/mysql.cpp src/sql/schema/postgresqltable.cpp src/sql/clients/sqlite.cpp src/sql/engines/sqliteconnection.cpp src/sql/schema/sqlitetable.cpp
  src/template/dates.cpp src/template/modifiers.cpp
  # a test program puts its own definition of this file's one function in its place
  src/template/crypto_names.cpp)

# Called once the libraries are defined: marks those sources in the folders that list them.
function(postvane_unity_skip)
  file(GLOB lists ${CMAKE_SOURCE_DIR}/src/*/CMakeLists.txt)
  set(folders "")
  foreach(list ${lists})
    get_filename_component(folder ${list} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  foreach(source ${POSTVANE_UNITY_SKIP})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${source} DIRECTORY ${folders}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
