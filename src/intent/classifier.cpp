// intent
