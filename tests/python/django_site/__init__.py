"""A one-app Django project for test_integration_django.py; its settings
are made by django_scenarios.py."""
