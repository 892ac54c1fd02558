# The lookup of quillery.XpathBox written as plain Python. The benchmark runs
# it as it is and compiled by Cython, as the two peers of the C++ module.
from quillery import XPATH_DIC

# Python 3 has one text type. Cython knows basestring at either language
# level and checks it inline; a module-level assignment would turn every
# check into a global lookup, so the name is set through globals() instead.
try:
    basestring
except NameError:
    globals()["basestring"] = str


class XpathBox(dict):
    def __init__(self, xpath_dic=XPATH_DIC):
        self.xpath_dic = xpath_dic
        super(XpathBox, self).__init__()

    def __getitem__(self, item):
        try:
            value = self.xpath_dic[item]
            if isinstance(value, list):
                completed = []
                for element in value:
                    if isinstance(element, basestring) and element.endswith('//'):
                        completed.append(element + 'text()')
                    else:
                        completed.append(element + '/text()')
                return completed
            if isinstance(value, basestring) and value.endswith('//'):
                return value + 'text()'
            return value + '/text()'
        except KeyError:
            return None
