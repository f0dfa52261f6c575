// The environment that gSOAP's shared run time calls by fixed names (SOAP
// Fault and Header handling, generic element handlers): made once from this
// empty description into the library btk_soapenv, which every gSOAP user of
// a process shares. Service descriptions live in C++ namespaces of their own.
