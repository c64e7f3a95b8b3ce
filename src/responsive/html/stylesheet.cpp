#include "responsive/html/stylesheet.h"
#include "responsive/html/dom.h"

// the one instantiation the program uses: stylesheets over the libxml2 HTML tree
template class Tavolen::CSS::Stylesheet<Tavolen::Html::Dom::Document, Tavolen::Html::Dom::Node>;
template class Tavolen::CSS::Rule<Tavolen::Html::Dom::Node>;
template class Tavolen::CSS::Element<Tavolen::Html::Dom::Node>;
