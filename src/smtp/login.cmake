# TLS and login of the incoming session: the login protection, the AUTH PLAIN form and
# the workers' login back ends; the receiver's STARTTLS and AUTH handlers join the
# session library.
postvane_module(smtplogin
  SOURCES
    login/suspectedips.cpp
    login/plaincredentials.cpp
    login/loginbackend.cpp
  DEPS pv_auth pv_smtp pv_openssl pv_dns pv_base pv_libev)
target_sources(pv_smtpsession PRIVATE server/receiverlogin.cpp)
target_link_libraries(pv_smtpsession PUBLIC pv_smtplogin pv_auth)
